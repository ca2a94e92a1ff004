// RunScripts on the Director: choosing the scripts of a job moment, filling in %-codes and running them.
#include "dird/run_scripts.h"

#include <cstring>
#include <string>
#include <vector>

#include "dird/dir_jcr.h"
#include "dird/job_codes.h"
#include "lib/bpipe.h"
#include "lib/command_template.h"

namespace {

// Runs a job's Director-side scripts one after another. wanted picks those that fit the moment,
// and after the job also compares on_success or on_failure with whether JobStatus is JOBSTAT_OK.
// run_scripts then builds each argument list, with job_code filling in the codes, runs the program
// and reports its output and status as job messages.
bool wanted(const RUNSCRIPT* script, DIR_JCR* jcr, bool before) {
  if (script->target && script->target[0]) return false;  // runs on a client
  if (before) return (script->when & SCRIPT_Before) != 0;
  if (!(script->when & SCRIPT_After)) return false;
  bool good = jcr->JobStatus == JOBSTAT_OK;
  return good ? script->on_success : script->on_failure;
}

}  // namespace

bool run_scripts(DIR_JCR* jcr, alist* runscripts, const char* label) {
  if (!runscripts) return true;
  // Every label other than "BeforeJob" is treated as after the job.
  bool before = strcmp(label, "BeforeJob") == 0;
  bool all_ok = true;
  for (int i = 0; i < runscripts->size(); i++) {
    auto* script = static_cast<RUNSCRIPT*>(runscripts->get(i));
    if (!script->command || !wanted(script, jcr, before)) continue;
    Dmsg(200, "runscript: running %s \"%s\"\n", label, script->command);
    POOLMEM* results = get_pool_memory(PM_MESSAGE);
    std::vector<std::string> argv;
    int status;
    if (!build_command(script->command, [jcr](char c, std::string& out) { return job_code(jcr, c, out); }, argv,
                       results)) {
      Jmsg(jcr, MSG_ERROR, 0, "Runscript: %s \"%s\" could not be started: %s\n", label, script->command, results);
      // Sends a command that could not be built down the same failure path as a non-zero exit.
      status = -1;
    } else {
      status = run_program_argv(argv, 0, results);
      if (results[0]) Jmsg(jcr, MSG_INFO, 0, "%s: %s", label, results);
      if (status != 0) {
        Jmsg(jcr, script->abort_on_error ? MSG_FATAL : MSG_ERROR, 0,
             "Runscript: %s \"%s\" returned non-zero status=%d.\n", label, script->command, status);
      }
    }
    free_pool_memory(results);
    if (status != 0) {
      all_ok = false;
      // Skips the remaining scripts; in all other cases they still run after a failure.
      if (before && script->abort_on_error) {
        set_jcr_job_status(jcr, JOBSTAT_FATAL);
        break;
      }
    }
  }
  return all_ok;
}
