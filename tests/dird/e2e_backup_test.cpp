// End-to-end backup: the real Director and Storage daemon with the test File daemon on loopback, an SQLite catalog and a file device.
#include "tests/dird/e2e_fixture.h"

#include <cstring>

#include "tests/cats/catalog_fixture.h"

namespace {

using namespace e2e;

// The end-to-end backup on each catalog engine: SQLite in the working
// directory, or a fresh database on the test PostgreSQL server.
class E2eOnCatalog : public E2eBackup, public ::testing::WithParamInterface<EngineKind> {
 protected:
  void SetUp() override {
    if (GetParam() == EngineKind::PostgreSQL) {
      if (!env("WYVORN_PG_HOST")) {
        if (env("WYVORN_PG_REQUIRED")) FAIL() << "WYVORN_PG_REQUIRED is set but WYVORN_PG_HOST is not";
        GTEST_SKIP() << "WYVORN_PG_HOST is not set";
      }
      cat_.name = "e2e_" + std::to_string(getpid());
      cat_.user = env("WYVORN_PG_USER") ? env("WYVORN_PG_USER") : "";
      cat_.address = env("WYVORN_PG_HOST");
      cat_.port = env("WYVORN_PG_PORT") ? atoi(env("WYVORN_PG_PORT")) : 5432;
      std::string err;
      ASSERT_TRUE(pg_admin("CREATE DATABASE " + cat_.name, &err)) << err;
      pg_created_ = true;
    }
    E2eBackup::SetUp();
  }
  void TearDown() override {
    E2eBackup::TearDown();
    if (pg_created_) pg_admin("DROP DATABASE IF EXISTS " + cat_.name + " WITH (FORCE)", nullptr);
  }
  bool pg_created_ = false;
};

TEST_P(E2eOnCatalog, FullBackupOfATreeEndsWithEveryFileInTheCatalogAndABootstrap) {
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
TEST_P(E2eOnCatalog, IncrementalAfterOneFileChangedHoldsOnlyThatFile) {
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

// Two Jobs started together by a Schedule write to the one device at once:
// both end 'T' with their own files, on the same volume, and their JobMedia
// ranges on it overlap.
TEST_P(E2eOnCatalog, TwoJobsAtOnceOnOneDeviceBothEndWithTheirFilesOnOneVolume) {
  const std::string ended = "SELECT JobId FROM Job WHERE JobStatus IN ('T','E','e','f','A')";
  RunResult r = run_two_jobs_at_once([&] { return query(ended).size() == 2; });
  ASSERT_GE(r.rc, 0) << "the Director did not stop\n" << r.log;
  EXPECT_EQ(r.rc, 15) << "the Director did not end cleanly on SIGTERM\n" << read_file(w_ + "/dir.out");
  std::vector<std::vector<std::string>> jobs = query("SELECT Name, JobStatus, JobId FROM Job ORDER BY Name");
  ASSERT_EQ(jobs.size(), 2u) << r.log;
  const std::vector<std::pair<std::string, const std::vector<std::pair<std::string, std::string>>*>> trees = {
      {"/data/", &files_}, {"/data2/", &files2_}};
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // each job's first and last volume address
  for (size_t j = 0; j < 2; j++) {
    const std::string& jobid = jobs[j][2];
    EXPECT_EQ(jobs[j][1], "T") << jobs[j][0] << "\n" << r.log;
    std::set<std::string> in_catalog;
    for (auto& row : query("SELECT Path.Path || Filename.Name FROM File JOIN Path ON File.PathId=Path.PathId "
                           "JOIN Filename ON File.FilenameId=Filename.FilenameId WHERE File.JobId=" + jobid))
      in_catalog.insert(row[0]);
    for (auto& [name, data] : *trees[j].second)
      EXPECT_TRUE(in_catalog.count(dir_ + trees[j].first + name)) << name << " missing from " << jobs[j][0];
    for (const std::string& path : in_catalog)
      EXPECT_EQ(path.rfind(dir_ + trees[1 - j].first, 0), std::string::npos) << path << " is in " << jobs[j][0];
    std::vector<std::vector<std::string>> jm = query(
        "SELECT min(StartFile*4294967296+StartBlock), max(EndFile*4294967296+EndBlock), count(*) FROM JobMedia "
        "WHERE JobId=" + jobid);
    ASSERT_EQ(jm.size(), 1u);
    ASSERT_NE(jm[0][2], "0") << "no JobMedia row for " << jobs[j][0];
    spans.push_back({std::stoull(jm[0][0]), std::stoull(jm[0][1])});
  }
  EXPECT_EQ(query("SELECT DISTINCT MediaId FROM JobMedia").size(), 1u) << "the jobs wrote to more than one volume";
  EXPECT_EQ(query("SELECT MediaId FROM Media").size(), 1u);
  EXPECT_TRUE(spans[0].first <= spans[1].second && spans[1].first <= spans[0].second)
      << "the jobs' parts of the volume do not overlap: one ran after the other";
}

TEST_P(E2eOnCatalog, BackupSpansTwoVolumesOfADirectory) {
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

INSTANTIATE_TEST_SUITE_P(Engines, E2eOnCatalog, ::testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);

// A faulty File daemon stream, a File daemon killed in the middle of a file
// (the fault "stall" stops it there and the test sends it SIGKILL) fails
// the job with its reason, and after the fault the
// Storage daemon runs the next job. One run per test keeps each test short.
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
  if (c.second_file_has_data) {
    std::string data;  // several data messages
    for (int i = 0; data.size() < 200000; i++) data += "now with data, line " + std::to_string(i) + "\n";
    write_file(dir_ + "/data/empty", data);
  }
  RunResult r;
  if (strcmp(c.fault, "stall") == 0) {
    r = run_job_with_killed_fd();
    read_catalog(r);
  } else {
    r = run_backup(c.job_extra, c.fault);
  }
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
                                           FailCase{"", "stall", "Network error on data channel.", true, true}));

}  // namespace
