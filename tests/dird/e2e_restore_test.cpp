// End-to-end restore: a tree backed up by the real daemons and the test File daemon, restored through the console, compared byte for byte with its modes and times.
#include <sys/stat.h>

#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleRestoreE2e : public ConsoleE2e {
 protected:
  std::string resources() const {
    return "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n}\n";
  }
  // Backs up E2eJob through the console; its JobId, or "" when it did not end OK.
  std::string backup() {
    const std::string jobid = queued_jobid(console({"run job=E2eJob yes"}));
    if (jobid.empty() || !jobs_ended(60) || job_status(jobid) != "T") return "";
    return jobid;
  }
  // Restores job `jobid` whole below `where` through the console and checks
  // the Restore job ended OK; `more` adds keywords to the command.
  void restore(const std::string& jobid, const std::string& where, const std::string& more = "") {
    std::string out = console({"restore jobid=" + jobid + more + " all done yes where=" + where});
    const std::string restore = queued_jobid(out);
    ASSERT_FALSE(restore.empty()) << out;
    ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
    EXPECT_EQ(job_status(restore), "T") << read_file(w_ + "/dir.log") << read_file(w_ + "/sd.out")
                                        << read_file(w_ + "/fd.log");
  }
};

TEST_F(ConsoleRestoreE2e, WholeJobRestoredBitExactWithModesAndTimes) {
  chmod((dir_ + "/data/name with blanks.txt").c_str(), 0640);
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (dir_ + "/data/big.bin").c_str(), times, 0);
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  restore(jobid, dir_ + "/restored");
  EXPECT_EQ(differences(dir_ + "/restored"), "") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
}

// 700 KB volumes and about 1.2 MB of data: the job lies on two volumes and
// the restore reads both.
TEST_F(ConsoleRestoreE2e, JobOnTwoVolumesRestoredWhole) {
  pool_extra_ = " Maximum Volume Bytes = 700 KB\n";
  std::string more;
  for (int i = 0; more.size() < 500000; i++) more += "more " + std::to_string(i) + " of the second big file\n";
  write_file(dir_ + "/data/big2.bin", more);
  files_.push_back({"big2.bin", more});
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string jobid = backup();
  ASSERT_FALSE(jobid.empty()) << read_file(w_ + "/dir.log");
  ASSERT_EQ(query("SELECT DISTINCT MediaId FROM JobMedia WHERE JobId=" + jobid).size(), 2u) << read_file(w_ + "/dir.log");
  restore(jobid, dir_ + "/restored");
  EXPECT_EQ(differences(dir_ + "/restored"), "") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
}

// Two backups written to one volume at once: the restore of the first brings
// back its tree alone, whole.
TEST_F(ConsoleRestoreE2e, OneOfTwoInterleavedBackupsRestored) {
  const char* ended = "SELECT JobId FROM Job WHERE JobStatus='T' AND Type='B'";
  RunResult r = run_two_jobs_at_once([&] { return query(ended).size() == 2; });
  ASSERT_EQ(query(ended).size(), 2u) << r.log;
  auto rows = query("SELECT JobId FROM Job WHERE Name='E2eJob'");
  ASSERT_EQ(rows.size(), 1u) << r.log;
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  // Both clients are in the catalog now: the command names the one.
  restore(rows[0][0], dir_ + "/restored", " client=e2e-fd");
  EXPECT_EQ(differences(dir_ + "/restored"), "") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");
  struct stat st {};
  EXPECT_NE(stat((dir_ + "/restored" + dir_ + "/data2").c_str(), &st), 0) << "the other job's tree was restored too";
}

}  // namespace
