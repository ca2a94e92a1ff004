// Tests of whole job runs through the job server: good, late and failed Admin jobs end once with their row and report.
#include <gtest/gtest.h>

#include <string>

#include "dird/dir_jcr.h"
#include "dird/job.h"
#include "dird_test_util.h"

namespace {

// Sends Admin jobs through the job server and checks that each ends once: with the expected
// status, a single termination report in the log and one line from its after-job script. Three
// jobs cover a normal end, a start that comes too late and a failing script beforehand. The server
// starts only after the configuration is loaded, and each run waits for an idle queue before the
// log and the script output are read.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// `more` goes in just before the closing brace, so each directive in it must end with a newline.
std::string admin_job(const std::string& name, const std::string& more) {
  return "Job {\n  Name = " + name +
         "\n  Type = Admin\n  Messages = Standard\n  Pool = Default\n  Client = cl\n  FileSet = FS\n"
         "  Storage = File\n" + more + "}\n";
}

class JobLifecycle : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    dir = dirtest::make_temp_dir();
    std::string marker = dir + "/after";
    // %n becomes the job's name, giving lines such as "ok Good". The >> is needed because the
    // three jobs share one file.
    std::string after_ok = "  Run After Job = \"/bin/sh -c 'echo ok %n >> " + marker + "'\"\n";
    std::string after_failed = "  Run After Failed Job = \"/bin/sh -c 'echo failed %n >> " + marker + "'\"\n";
    std::string extra = admin_job("Good", after_ok + after_failed) +
                        admin_job("Late", "  Max Start Delay = 10\n" + after_ok + after_failed) +
                        admin_job("Refused", "  Run Before Job = /bin/false\n" + after_ok + after_failed);
    ASSERT_TRUE(dirtest::load_config(dirtest::write_file(dir, "dir.conf", dirtest::base_config(dir, extra))));
    jobq_set_intervals_ms(100, 50, 300);  // the daemon pauses 2 s between passes
    init_job_server(2);
  }
  void TearDown() override { term_job_server(); }

  // Runs the Job through set-up and the queue; returns its final status.
  int run(const char* name, utime_t sched_offset = 0) {
    DIR_JCR* jcr = new_dir_jcr();
    set_jcr_defaults(jcr, (JOB*)GetResWithName(DIR_RES_JOB, name));
    // An offset of -3600 makes the job an hour overdue, far beyond the 10 seconds that Late
    // allows.
    jcr->sched_time += sched_offset;
    jcr->inc_use_count();  // keep the record to read its status afterwards
    EXPECT_NE(run_job(jcr), 0u) << name;
    // This gives up the creator's hold. The extra one taken above keeps the record valid until
    // JobStatus has been read, and the second call releases it.
    b_free_jcr(jcr);
    jobq_wait_idle(&job_queue);
    int status = jcr->JobStatus;
    b_free_jcr(jcr);
    return status;
  }
};

TEST_F(JobLifecycle, EachPathEndsOnceWithItsReport) {
  struct Case {
    const char* job;
    utime_t sched_offset;
    int status;
    const char* termination;
    const char* after_line;
  } cases[] = {
      {"Good", 0, JOBSTAT_OK, "Termination:            Admin OK", "ok Good"},
      {"Late", -3600, JOBSTAT_CANCELED, "Termination:            Admin Canceled", "failed Late"},
      {"Refused", 0, JOBSTAT_FATAL, "Termination:            *** Admin Error ***", "failed Refused"},
  };
  for (const auto& c : cases) {
    std::string before = dirtest::read_file(dir + "/log");
    EXPECT_EQ(run(c.job, c.sched_offset), c.status) << c.job;
    // The log grows over all rows, so cutting off what was there before leaves only this job's
    // text to count in.
    std::string log = dirtest::read_file(dir + "/log").substr(before.size());
    EXPECT_EQ(count_of(log, "Termination:"), 1) << c.job << "\n" << log;
    EXPECT_NE(log.find(c.termination), std::string::npos) << c.job << "\n" << log;
  }
  if (::testing::Test::HasFailure()) return;
  std::string after = dirtest::read_file(dir + "/after");
  for (const auto& c : cases) EXPECT_EQ(count_of(after, c.after_line), 1) << c.job << "\n" << after;
  std::string log = dirtest::read_file(dir + "/log");
  EXPECT_NE(log.find("Job canceled because max start delay time exceeded."), std::string::npos);
}

}  // namespace
