// File attribute batches: digests, the last pending record, look-ups, failures inside a batch.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/cats/catalog_fixture.h"

class AttributesTest : public CatalogTest {};

TEST_P(AttributesTest, BatchWithDigestsAndTheLastPendingRecord) {
  uint32_t job = make_job("Backup", 'B', 'F', 'R', 1, 1, 1, 1000);
  ASSERT_TRUE(db_start_transaction(nullptr, db_)) << db_strerror(db_);
  // More rows than one buffer holds, so that rows are written both during
  // the batch and at its end; each file's digest arrives after it.
  const int kFiles = 25000;
  char name[64];
  for (int i = 1; i <= kFiles; i++) {
    ASSERT_TRUE(db_start_transaction(nullptr, db_));
    snprintf(name, sizeof(name), "/data/dir%d/file%d", i / 100, i % 100);
    ATTR_DBR ar{};
    ar.fname = name;
    ar.attr = const_cast<char*>("P0A CHt B A A A");
    ar.FileIndex = i;
    ar.Stream = 1;
    ar.JobId = job;
    ASSERT_TRUE(db_create_file_attributes_record(nullptr, db_, &ar)) << db_strerror(db_);
    ASSERT_NE(ar.FileId, 0);
    if (i % 3 == 0) {
      char digest[32];
      snprintf(digest, sizeof(digest), "d%d", i);
      ASSERT_TRUE(db_add_digest_to_file_record(nullptr, db_, ar.FileId, digest, 1)) << db_strerror(db_);
    }
  }
  // The last record still waits for its digest when the batch ends.
  ATTR_DBR pending{};
  pending.fname = const_cast<char*>("/data/last/");
  pending.attr = const_cast<char*>("P0A CHt B A A A");
  pending.FileIndex = kFiles + 1;
  pending.Stream = 1;
  pending.JobId = job;
  strcpy(pending.Digest, "lastdigest");
  pending.DigestType = 3;
  ASSERT_TRUE(db_end_transaction(nullptr, db_, &pending)) << db_strerror(db_);

  // Seen from another connection, so everything was committed.
  B_DB* other = open_handle(true);
  ASSERT_NE(other, nullptr);
  extra_.push_back(other);
  EXPECT_EQ(rows(fmt("SELECT count(*) FROM File WHERE JobId=%u", job), other)[0][0], std::to_string(kFiles + 1));
  EXPECT_EQ(rows("SELECT count(*) FROM File WHERE Digest<>''", other)[0][0], std::to_string(kFiles / 3 + 1));
  EXPECT_EQ(rows("SELECT count(*) FROM Path", other)[0][0], std::to_string(kFiles / 100 + 1 + 1));
  EXPECT_EQ(rows("SELECT count(*) FROM Filename", other)[0][0], "101");  // file0..file99 and ""
  EXPECT_EQ(rows(fmt("SELECT FileIndex,Digest FROM File WHERE JobId=%u AND Digest='d9999'", job), other),
            (std::vector<std::vector<std::string>>{{"9999", "d9999"}}));

  FILE_DBR f{};
  JOB_DBR jr{};
  jr.JobId = job;
  ASSERT_TRUE(db_get_file_attributes_record(nullptr, other, "/data/last/", &jr, &f)) << db_strerror(other);
  EXPECT_EQ(f.FileIndex, static_cast<uint32_t>(kFiles + 1));
  EXPECT_STREQ(f.Digest, "lastdigest");
  EXPECT_EQ(f.DigestType, 3);
  EXPECT_STREQ(f.LStat, "P0A CHt B A A A");
  FILE_DBR g{};
  g.JobId = job;
  ASSERT_TRUE(db_get_file_attributes_record(nullptr, other, "/data/dir3/file7", nullptr, &g));
  EXPECT_EQ(g.FileIndex, 307u);
  ASSERT_TRUE(db_mark_file_record(nullptr, other, g.FileId, 55));
  EXPECT_EQ(rows("SELECT count(*) FROM File WHERE MarkId=55", other)[0][0], "1");
  FILE_DBR none{};
  none.JobId = job;
  EXPECT_FALSE(db_get_file_attributes_record(nullptr, other, "/data/dir3/nothere", nullptr, &none));
  none.JobId = job + 1;
  EXPECT_FALSE(db_get_file_attributes_record(nullptr, other, "/data/dir3/file7", nullptr, &none));
}

TEST_P(AttributesTest, FailedStatementReportsTheEngineErrorAndKeepsTheBatch) {
  uint32_t job = make_job("Backup", 'B', 'F', 'R', 1, 1, 1, 1000);
  ASSERT_TRUE(db_start_transaction(nullptr, db_));
  ASSERT_TRUE(add_file(job, 1, "/a/one"));
  int calls = 0;
  EXPECT_FALSE(db_sql_query(
      db_, "SELECT NoSuchColumn FROM Job", [](void* c, int, char**) { return ++*static_cast<int*>(c), 0; }, &calls));
  EXPECT_EQ(calls, 0);
  EXPECT_NE(std::string(db_strerror(db_)).find("NoSuchColumn"), std::string::npos) << db_strerror(db_);
  EXPECT_FALSE(db_add_digest_to_file_record(nullptr, db_, 987654321, "x", 1));  // no such row
  ASSERT_TRUE(add_file(job, 2, "/a/two"));
  ASSERT_TRUE(db_end_transaction(nullptr, db_, nullptr)) << db_strerror(db_);
  EXPECT_EQ(rows("SELECT count(*) FROM File")[0][0], "2");

  // Outside a batch every insert is written at once.
  ASSERT_TRUE(add_file(job, 3, "/a/three", "dd"));
  B_DB* other = open_handle(true);
  ASSERT_NE(other, nullptr);
  extra_.push_back(other);
  EXPECT_EQ(rows("SELECT count(*) FROM File WHERE Digest='dd'", other)[0][0], "1");
}


// Two batches add the same new path and name at once: the second waits for
// the first, then finds the rows instead of failing or duplicating them.
TEST_P(AttributesTest, ConcurrentBatchesShareNewNames) {
  B_DB* first = open_handle(true);
  ASSERT_NE(first, nullptr);
  extra_.push_back(first);
  ASSERT_TRUE(db_start_transaction(nullptr, first));
  ATTR_DBR a{};
  a.fname = const_cast<char*>("/shared/dir/name");
  a.attr = const_cast<char*>("P0A");
  a.FileIndex = 1;
  a.JobId = 1;
  ASSERT_TRUE(db_create_file_attributes_record(nullptr, first, &a));
  ASSERT_TRUE(db_sql_query(first, "SELECT 1", nullptr, nullptr));  // writes the buffered row, uncommitted

  std::atomic<bool> ok{false};
  std::thread second([&] {
    ATTR_DBR b{};
    b.fname = const_cast<char*>("/shared/dir/name");
    b.attr = const_cast<char*>("P0A");
    b.FileIndex = 1;
    b.JobId = 2;
    ok = db_start_transaction(nullptr, db_) && db_create_file_attributes_record(nullptr, db_, &b) &&
         db_end_transaction(nullptr, db_, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(db_end_transaction(nullptr, first, nullptr)) << db_strerror(first);
  second.join();
  EXPECT_TRUE(ok) << db_strerror(db_);
  EXPECT_EQ(rows("SELECT count(*) FROM File")[0][0], "2");
  EXPECT_EQ(rows("SELECT count(*) FROM Filename WHERE Name='name'")[0][0], "1");
  EXPECT_EQ(rows("SELECT count(*) FROM Path WHERE Path='/shared/dir/'")[0][0], "1");
  EXPECT_EQ(rows("SELECT count(DISTINCT FilenameId) FROM File")[0][0], "1");
}

INSTANTIATE_TEST_SUITE_P(Engines, AttributesTest, testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);
