// The Storage daemon's status report, produced in-process: header, job sections, terminated jobs, devices, tray summary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "stored/status.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

namespace {

// Builds the status report inside the test process and compares its text. output_status() hands
// the report over in pieces, and this callback appends each to the string that report() passes as
// ctx. The fixture parses a small configuration into the global resources, and the test then adds
// records to the process-wide list of terminated jobs and reads the report and the tray text
// again. That list and the resources outlive a test unless TearDown() frees them.
void collect(const char* text, int len, void* ctx) {
  static_cast<std::string*>(ctx)->append(text, (size_t)len);
}

class SdStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Jobs other tests of this process ended are no terminated jobs here.
    term_last_jobs_list();
    char tmpl[] = "/tmp/sd-status-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cf = dir_ + "/sd.conf";
    std::ofstream(cf) << "Storage {\n  Name = status-sd\n  WorkingDirectory = \"" << dir_
                      << "\"\n  Pid Directory = \"" << dir_ << "\"\n}\n"
                      << "Director {\n  Name = d\n  Password = \"p\"\n}\n"
                      << "Device {\n  Name = Tape1\n  Media Type = LTO\n  Archive Device = "
                         "/dev/null\n}\n"
                      << "Messages {\n  Name = Standard\n  stdout = all\n}\n";
    init_stored_config_tables();
    ASSERT_TRUE(parse_config(cf.c_str(), nullptr, MSG_ERROR));
    this_storage = reinterpret_cast<STORAGE_RES*>(GetNextRes(SD_RES_STORAGE, nullptr));
    my_name_is(0, nullptr, "status-sd");
  }
  void TearDown() override {
    term_last_jobs_list();
    // this_storage points into these resources, so it is cleared right after they are freed.
    free_config_resources();
    this_storage = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string report() {
    std::string out;
    output_status(collect, &out);
    return out;
  }
  std::string dir_;
};

TEST_F(SdStatusTest, TerminatedJobsShowLevelStatusAndShortNames) {
  std::string idle = report();
  // rfind() with position 0 can match only at the very start, so this also proves that nothing
  // precedes the header.
  EXPECT_EQ(idle.rfind("status-sd Version: 2.0.3 (06 March 2007) Linux Cross-compile Win32\n", 0),
            0u)
      << idle;
  EXPECT_NE(idle.find("\nTerminated Jobs:\n====\n"), std::string::npos);
  // The fixture parses the device resource but never calls init_dev() for it, so there is no open
  // device to report.
  EXPECT_NE(idle.find("Device \"Tape1\" is not open or does not exist.\n"), std::string::npos);
  char tray[100];
  EXPECT_STREQ(wyv_status(tray, sizeof(tray)), "Wyvorn Storage: Idle");
  EXPECT_EQ(wyv_state, 0);

  struct Row {
    int type, level, status;
    uint32_t errors;
    const char* job;
    const char* level_text;
    const char* status_text;
  };
  // Level 'B' is expected to show as Full, and a restore shows a blank level although its record
  // says 'F'. The last row has errors but still reads OK in the table; they show only in the tray
  // text, which goes by the newest job, so this row must stay last.
  const Row rows[] = {
      {'B', 'B', 'T', 0, "Base.2026-12-21_01.00.00_01", "Full  ", "OK     "},
      {'B', 'I', 'E', 0, "Incr.2026-12-21_02.00.00_02", "Incr  ", "Error  "},
      {'R', 'F', 'A', 0, "Restore.2026-12-21_03.00.00_03", "      ", "Cancel "},
      {'B', 'D', 'T', 2, "Diff.2026-12-21_04.00.00_04", "Diff  ", "OK     "},
  };
  uint32_t id = 10;
  for (const Row& r : rows) {
    LAST_JOB job{};
    job.JobId = id++;
    job.JobType = r.type;
    job.JobLevel = r.level;
    job.JobStatus = r.status;
    job.Errors = r.errors;
    job.JobFiles = 1234;
    job.JobBytes = 5000000;
    job.end_time = time(nullptr);
    bstrncpy(job.Job, r.job, sizeof(job.Job));
    append_last_job(&job);
  }
  std::string out = report();
  EXPECT_NE(out.find(" JobId  Level    Files      Bytes   Status   Finished        Name \n"
                     "===================================================================\n"),
            std::string::npos)
      << out;
  id = 10;
  for (const Row& r : rows) {
    // The rows got JobIds 10 to 13 in order, so the first head is "    10  Full      1,234".
    // Searching for id and level together ties the level to its own job.
    char head[80];
    snprintf(head, sizeof(head), "%6u  %s    1,234", id++, r.level_text);
    size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << head << "\n" << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(std::string("  ") + r.status_text + " "), std::string::npos) << line;
    std::string name(r.job);
    // The line must end with the job name cut at its first dot: for "Base.2026-12-21_01.00.00_01"
    // the dot is at 4, so the last four characters must be "Base".
    EXPECT_EQ(line.substr(line.size() - name.find('.')), name.substr(0, name.find('.')))
        << line;
  }
  // The newest terminated job had warnings.
  EXPECT_STREQ(wyv_status(tray, sizeof(tray)), "Wyvorn Storage: Last Job had Warnings");
  EXPECT_EQ(wyv_state, 'T');
}

}  // namespace
