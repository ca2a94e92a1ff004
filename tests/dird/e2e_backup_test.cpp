// End-to-end backup: the real Director and Storage daemon with the test File daemon on loopback, an SQLite catalog and a file device.
#include "tests/dird/e2e_fixture.h"

namespace {

using namespace e2e;

TEST_F(E2eBackup, FullBackupOfATreeEndsWithEveryFileInTheCatalogAndABootstrap) {
  RunResult r = run_backup("", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "T") << r.log << read_file(w_ + "/sd.out") << read_file(w_ + "/fd.log");
  EXPECT_NE(r.log.find("Termination:            Backup OK\n"), std::string::npos) << r.log;
  std::set<std::string> in_catalog;
  for (auto& row : r.files) in_catalog.insert(row[0]);
  for (auto& [name, data] : files_) {
    const std::string full = dir_ + "/data/" + name;
    EXPECT_TRUE(in_catalog.count(full)) << full << " missing from the File table\n" << r.log;
  }
  for (auto& row : r.files) {
    if (row[0] == dir_ + "/data/big.bin") {
      EXPECT_FALSE(row[1].empty()) << "no digest for the big file";
    }
  }
  EXPECT_GT(r.jobmedia, 0u) << "no JobMedia row";
  EXPECT_NE(read_file(bsr()).find("Volume=\"Full-"), std::string::npos) << read_file(bsr()) << r.log;
}

// An Incremental after one file changed backs up that file and nothing else
// (the directories kept their times).
TEST_F(E2eBackup, IncrementalAfterOneFileChangedHoldsOnlyThatFile) {
  // The tree's change times must lie before the Full's start, which is the
  // Incremental's since time (whole seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  RunResult full = run_backup("", "");
  ASSERT_EQ(full.status, "T") << full.log;
  ASSERT_GE(full.files.size(), files_.size()) << full.log;
  const std::string changed = dir_ + "/data/name with blanks.txt";
  write_file(changed, "changed after the Full\n");
  RunResult inc = run_backup(" Level = Incremental\n", "");
  ASSERT_GE(inc.rc, 0) << "the Director did not end\n" << inc.log;
  EXPECT_EQ(inc.status, "T") << inc.log << read_file(w_ + "/fd.log");
  EXPECT_NE(inc.jobid, full.jobid);
  ASSERT_EQ(inc.files.size(), 1u) << inc.log << read_file(w_ + "/fd.log");
  EXPECT_EQ(inc.files[0][0], changed);
  EXPECT_NE(inc.log.find("Incremental"), std::string::npos) << inc.log;
  EXPECT_NE(inc.log.find("FD Files Written:       1\n"), std::string::npos) << inc.log;
}

TEST_F(E2eBackup, BackupSpansTwoVolumesOfADirectory) {
  // 700 KB volumes and a tree of about 1.2 MB: the job fills the first
  // volume and goes on, without an operator, on a second one it labels.
  pool_extra_ = " Maximum Volume Bytes = 700 KB\n";
  std::string more;
  for (int i = 0; more.size() < 500000; i++) more += "more " + std::to_string(i) + " of the second big file\n";
  write_file(dir_ + "/data/big2.bin", more);
  RunResult r = run_backup("", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "T") << r.log;
  EXPECT_EQ(r.media, 2u) << r.log;
  EXPECT_EQ(r.jobmedia_volumes, 2u) << r.log;
  std::string text = read_file(bsr());
  EXPECT_NE(text.find("Volume=\"Full-0001\""), std::string::npos) << text;
  EXPECT_NE(text.find("Volume=\"Full-0002\""), std::string::npos) << text;
}

// A faulty File daemon stream or a spooling request fails the job with its
// reason, and after the fault the Storage daemon runs the next job. One run
// per test keeps each test short.
struct FailCase {
  const char* job_extra;
  const char* fault;
  const char* message;
  bool then_next_job;
  bool second_file_has_data;  // the faults of the test File daemon hit FileIndex 2 ("empty")
};

class E2eFailedBackup : public E2eBackup, public ::testing::WithParamInterface<FailCase> {};

TEST_P(E2eFailedBackup, EndsTheJobInErrorWithItsReason) {
  const FailCase& c = GetParam();
  if (c.second_file_has_data) write_file(dir_ + "/data/empty", "now with data\n");
  RunResult r = run_backup(c.job_extra, c.fault);
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "E") << r.log;
  EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Termination:            *** Backup Error ***"), std::string::npos) << r.log;
  if (c.then_next_job) {
    RunResult next = run_backup("", "");
    EXPECT_EQ(next.status, "T") << next.log;
    EXPECT_GE(next.files.size(), files_.size()) << next.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eFailedBackup,
                         ::testing::Values(FailCase{"", "bad-header", "Malformed data header from FD: x2 ", true, false},
                                           FailCase{"", "skip-index", "File index from FD not positive or sequential",
                                                    false, false},
                                           FailCase{"", "drop", "Network error on data channel.", true, true},
                                           FailCase{" Spool Data = yes\n", "", "Data spooling is not available yet.",
                                                    false, false},
                                           FailCase{" Spool Attributes = yes\n", "",
                                                    "Attribute spooling is not available yet.", false, false}));

}  // namespace
