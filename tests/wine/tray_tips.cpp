// Test helper of the wine tests: the tray tip texts and states of the
// Windows Storage daemon, from its own hooks (service/win32/sd_hooks.cpp)
// over the daemon's job lists, for an idle daemon, a running job and a last
// job that failed, had warnings or was canceled. Prints one line per case;
// the exit status is the number of failed cases.
#include <cstdio>
#include <cstring>

#include "lib/jcr.h"
#include "service/win32/program.h"

namespace {

int g_failures = 0;

void expect_tip(const char* what, const char* tip, int state, int errors) {
  const SHELL_DAEMON& d = program_daemon();
  char buf[128] = {};
  d.tray_status(buf, sizeof(buf));
  bool ok = strcmp(buf, tip) == 0 && d.tray_state() == state && d.last_job_errors() == errors;
  printf("%s %s: \"%s\" state %d errors %d\n", ok ? "ok  " : "FAIL", what, buf, d.tray_state(),
         d.last_job_errors());
  if (!ok) g_failures++;
}

void last_job(int status, uint32_t errors) {
  term_last_jobs_list();
  LAST_JOB job{};
  job.JobId = 7;
  job.JobStatus = status;
  job.Errors = errors;
  strcpy(job.Job, "TipJob");
  append_last_job(&job);
}

}  // namespace

int main() {
  term_last_jobs_list();
  expect_tip("idle", "Wyvorn Storage: Idle", 0, 0);
  JCR* jcr = new_jcr<JCR>(nullptr);
  jcr->JobId = 8;
  expect_tip("running", "Wyvorn Storage: Running", 'R', 0);
  jcr->JobId = 0;
  b_free_jcr(jcr);
  last_job('E', 0);
  expect_tip("failed", "Wyvorn Storage: Last Job Failed", 'E', 0);
  last_job('f', 3);
  expect_tip("fatal", "Wyvorn Storage: Last Job Failed", 'f', 3);
  last_job('T', 2);
  expect_tip("warning", "Wyvorn Storage: Last Job had Warnings", 'T', 2);
  last_job('A', 0);
  expect_tip("canceled", "Wyvorn Storage: Last Job Canceled", 'A', 0);
  last_job('T', 0);
  expect_tip("idle after a good job", "Wyvorn Storage: Idle", 'T', 0);
  printf("%d case(s) failed\n", g_failures);
  return g_failures;
}
