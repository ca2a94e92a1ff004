// File attribute batches: digests, the last pending record, look-ups, failures inside a batch.
#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "tests/cats/catalog_fixture.h"

class AttributesTest : public CatalogTest {
 protected:
  // Makes the catalog refuse rows of `table` for which `condition` holds.
  void refuse_rows(const char* table, const char* condition) {
    std::string sql = GetParam() == EngineKind::PostgreSQL
                          ? fmt("ALTER TABLE %s ADD CONSTRAINT refused CHECK (NOT (%s))", table, condition)
                          : fmt("CREATE TRIGGER refused_%s BEFORE %s ON %s WHEN %s BEGIN SELECT RAISE(ABORT, "
                                "'row refused'); END",
                                table, strcmp(table, "File") == 0 ? "INSERT" : "UPDATE", table,
                                fmt(condition, "NEW.").c_str());
    if (GetParam() == EngineKind::PostgreSQL) sql = fmt(sql.c_str(), "");
    ASSERT_TRUE(db_sql_query(db_, sql.c_str(), nullptr, nullptr)) << db_strerror(db_);
  }

  ATTR_DBR file(uint32_t job, uint32_t index, const char* fname, const char* lstat) {
    ATTR_DBR ar{};
    ar.fname = const_cast<char*>(fname);
    ar.attr = const_cast<char*>(lstat);
    ar.FileIndex = index;
    ar.Stream = 1;
    ar.JobId = job;
    return ar;
  }
};

// The default mode: every job uses one shared handle. Each job's batch is its
// own: a row the catalog refuses fails only the job that sent it, and what
// other jobs write meanwhile (JobMedia, job and volume updates) is committed
// when the call returns, not held in anyone's batch.
TEST_P(AttributesTest, TwoJobsBatchesOnOneSharedHandle) {
  B_DB* shared = open_handle(false);
  ASSERT_NE(shared, nullptr);
  extra_.push_back(shared);
  B_DB* again = open_handle(false);  // the second job's reference to the same handle
  ASSERT_EQ(again, shared);
  extra_.push_back(again);
  refuse_rows("File", "%sLStat = 'refused'");
  uint32_t pool = make_pool("Default");
  uint32_t vol = make_volume("Vol1", pool, "Append", 0);
  uint32_t good = make_job("Good", 'B', 'F', 'R', 1, 1, pool, 1000);
  uint32_t bad = make_job("Bad", 'B', 'F', 'R', 1, 1, pool, 1000);
  int a = 0, b = 0;
  JCR* job_good = reinterpret_cast<JCR*>(&a);
  JCR* job_bad = reinterpret_cast<JCR*>(&b);
  B_DB* other = open_handle(true);
  ASSERT_NE(other, nullptr);
  extra_.push_back(other);

  const int kFiles = 300;
  bool bad_failed = false;
  char name[64];
  for (int i = 1; i <= kFiles; i++) {
    ASSERT_TRUE(db_start_transaction(job_good, shared)) << db_strerror(shared);
    snprintf(name, sizeof(name), "/good/f%d", i);
    ATTR_DBR g = file(good, i, name, "P0A");
    ASSERT_TRUE(db_create_file_attributes_record(job_good, shared, &g)) << i << ": " << db_strerror(shared);
    ASSERT_TRUE(db_start_transaction(job_bad, shared)) << db_strerror(shared);
    snprintf(name, sizeof(name), "/bad/f%d", i);
    ATTR_DBR r = file(bad, i, name, i == 100 ? "refused" : "P0A");
    if (!db_create_file_attributes_record(job_bad, shared, &r)) {
      bad_failed = true;
      std::string err = db_strerror(shared);
      EXPECT_EQ(err.back(), '\n') << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    if (i == kFiles / 2) {
      // Another job's catalog update, acknowledged to its Storage daemon
      // once the call returns: committed by then.
      JOBMEDIA_DBR jm{};
      jm.JobId = good;
      jm.MediaId = vol;
      jm.FirstIndex = 1;
      jm.LastIndex = i;
      jm.EndBlock = 77;
      ASSERT_TRUE(db_create_jobmedia_record(nullptr, shared, &jm)) << db_strerror(shared);
      EXPECT_EQ(rows("SELECT count(*) FROM JobMedia", other)[0][0], "1");
      EXPECT_EQ(rows(fmt("SELECT EndBlock FROM Media WHERE MediaId=%u", vol), other)[0][0], "77");
      JOB_DBR jr{};
      jr.JobId = bad;
      jr.JobStatus = 'f';
      jr.EndTime = 2000;
      ASSERT_TRUE(db_update_job_end_record(nullptr, shared, &jr)) << db_strerror(shared);
      EXPECT_EQ(rows(fmt("SELECT JobStatus FROM Job WHERE JobId=%u", bad), other)[0][0], "f");
    }
  }
  ATTR_DBR last = file(bad, kFiles + 1, "/bad/last", "P0A");
  if (!db_end_transaction(job_bad, shared, &last)) bad_failed = true;
  EXPECT_TRUE(bad_failed) << "the job whose row was refused is told";
  ATTR_DBR pending = file(good, kFiles + 1, "/good/last", "P0A");
  ASSERT_TRUE(db_end_transaction(job_good, shared, &pending)) << db_strerror(shared);
  EXPECT_EQ(rows(fmt("SELECT count(*) FROM File WHERE JobId=%u", good), other)[0][0], std::to_string(kFiles + 1));
  EXPECT_EQ(rows("SELECT count(*) FROM File WHERE LStat='refused'", other)[0][0], "0");
}

// A job's batch ends with the job's reference to the shared handle, also
// when the job never ended it.
TEST_P(AttributesTest, ClosingTheJobsReferenceEndsItsBatch) {
  B_DB* shared = open_handle(false);
  ASSERT_NE(shared, nullptr);
  B_DB* second = open_handle(false);
  ASSERT_EQ(second, shared);
  extra_.push_back(second);
  int a = 0;
  JCR* job = reinterpret_cast<JCR*>(&a);
  ASSERT_TRUE(db_start_transaction(job, shared));
  ATTR_DBR f = file(1, 1, "/x/y", "P0A");
  ASSERT_TRUE(db_create_file_attributes_record(job, shared, &f)) << db_strerror(shared);
  db_close_database(job, shared);
  B_DB* other = open_handle(true);
  ASSERT_NE(other, nullptr);
  extra_.push_back(other);
  EXPECT_EQ(rows("SELECT count(*) FROM File", other)[0][0], "1");
}

// The JobMedia row and the volume's end position go in together: a refused
// update of the volume leaves no row behind for the retry to duplicate.
TEST_P(AttributesTest, JobMediaIsOneTransaction) {
  uint32_t pool = make_pool("Default");
  uint32_t vol = make_volume("Vol1", pool, "Append", 0);
  refuse_rows("Media", "%sEndBlock = 13");
  JOBMEDIA_DBR jm{};
  jm.JobId = 5;
  jm.MediaId = vol;
  jm.EndBlock = 13;
  EXPECT_FALSE(db_create_jobmedia_record(nullptr, db_, &jm));
  EXPECT_EQ(rows("SELECT count(*) FROM JobMedia")[0][0], "0");
  jm.MediaId = vol + 100;  // no such volume
  jm.EndBlock = 14;
  EXPECT_FALSE(db_create_jobmedia_record(nullptr, db_, &jm));
  EXPECT_EQ(rows("SELECT count(*) FROM JobMedia")[0][0], "0");
  jm.MediaId = vol;
  ASSERT_TRUE(db_create_jobmedia_record(nullptr, db_, &jm)) << db_strerror(db_);
  EXPECT_EQ(rows("SELECT count(*) FROM JobMedia")[0][0], "1");
}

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


// Two batches add the same new path and name at once: the second finds the
// rows (waiting for the first where the engine makes it) instead of failing
// or duplicating them.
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
  // A buffer's worth of rows (20,000 on PostgreSQL) makes the batch write
  // them, the new path and name with them.
  char other_name[64];
  for (int i = 2; i <= 20000; i++) {
    snprintf(other_name, sizeof(other_name), "/first/f%d", i);
    ATTR_DBR o{};
    o.fname = other_name;
    o.attr = const_cast<char*>("P0A");
    o.FileIndex = i;
    o.JobId = 1;
    ASSERT_TRUE(db_create_file_attributes_record(nullptr, first, &o));
  }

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
  EXPECT_EQ(rows("SELECT count(*) FROM File")[0][0], "20001");
  EXPECT_EQ(rows("SELECT count(*) FROM Filename WHERE Name='name'")[0][0], "1");
  EXPECT_EQ(rows("SELECT count(*) FROM Path WHERE Path='/shared/dir/'")[0][0], "1");
  EXPECT_EQ(rows("SELECT count(DISTINCT FilenameId) FROM File WHERE PathId=(SELECT PathId FROM Path WHERE "
                 "Path='/shared/dir/')")[0][0],
            "1");
}


namespace {

// Names that are not valid UTF-8, and texts that mean something to SQL,
// bytea input, LIKE or an array literal.
const char* const kOddNames[] = {
    "/odd/\xff\xfe\x80name", "/odd/latin1-\xe9t\xe9", "/odd/back\\slash", "/odd/\\x4142",
    "/odd/quo'te\"dq",       "/odd/{brace},comma",    "/odd/100%_",       "/\xc3(/bad-folder-\xed\xa0\x80/f",
};

// Stores each odd name in a batch, in one statement without a batch, and
// reads them back by look-up, listing and query; false with a test failure.
void check_names_round_trip(B_DB* h, uint32_t job) {
  int n = 0;
  ASSERT_TRUE(db_start_transaction(nullptr, h)) << db_strerror(h);
  for (const char* name : kOddNames) {
    ATTR_DBR ar{};
    ar.fname = const_cast<char*>(name);
    ar.attr = const_cast<char*>("P0A");
    ar.FileIndex = ++n;
    ar.JobId = job;
    ASSERT_TRUE(db_create_file_attributes_record(nullptr, h, &ar)) << name << ": " << db_strerror(h);
  }
  ASSERT_TRUE(db_end_transaction(nullptr, h, nullptr)) << db_strerror(h);
  std::string unbatched = std::string(kOddNames[0]) + "-again";
  ATTR_DBR ar{};
  ar.fname = unbatched.data();
  ar.attr = const_cast<char*>("P0A");
  ar.FileIndex = ++n;
  ar.JobId = job;
  ASSERT_TRUE(db_create_file_attributes_record(nullptr, h, &ar)) << db_strerror(h);

  std::vector<std::string> expected(std::begin(kOddNames), std::end(kOddNames));
  expected.push_back(unbatched);
  for (size_t i = 0; i < expected.size(); i++) {
    FILE_DBR f{};
    JOB_DBR jr{};
    jr.JobId = job;
    ASSERT_TRUE(db_get_file_attributes_record(nullptr, h, expected[i].c_str(), &jr, &f))
        << expected[i] << ": " << db_strerror(h);
    EXPECT_EQ(f.FileIndex, i + 1);
  }
  std::vector<std::string> listed;
  ASSERT_TRUE(db_list_files_for_job(
      nullptr, h, job, [](void* c, const char* t) { static_cast<std::vector<std::string>*>(c)->push_back(t); },
      &listed));
  std::string all;
  for (const std::string& t : listed) all += t;
  for (const std::string& name : expected) EXPECT_NE(all.find(name), std::string::npos) << name;
  std::vector<std::vector<std::string>> got =
      sql_rows(h, fmt("SELECT Path.Path||Filename.Name FROM File,Path,Filename WHERE File.JobId=%u AND "
                      "Path.PathId=File.PathId AND Filename.FilenameId=File.FilenameId ORDER BY File.FileIndex",
                      job));
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i][0], expected[i]);
}

}  // namespace

// File names are bytes: any sequence but NUL comes back exactly, on SQLite,
// on a UTF8 PostgreSQL database (the fixture's) and on a SQL_ASCII one.
TEST_P(AttributesTest, FileNamesAreBytes) {
  check_names_round_trip(db_, 7);
  if (GetParam() != EngineKind::PostgreSQL) return;
  std::string ascii = db_name_ + "_ascii";
  ASSERT_TRUE(create_pg_database(ascii, "SQL_ASCII"));
  B_DB* h = open_handle(true, ascii);
  ASSERT_NE(h, nullptr);
  extra_.push_back(h);
  check_names_round_trip(h, 8);
}

// A PostgreSQL catalog whose name columns are text holds every name only in
// a SQL_ASCII database: in any other it is refused when it is opened.
// Cases of the PostgreSQL engine alone: SQLite keeps any bytes in text and
// has no connection to lose.
class PgAttributesTest : public AttributesTest {};

TEST_P(PgAttributesTest, CatalogThatCannotHoldEveryNameIsRefused) {
  const char* old_schema =
      "CREATE TABLE Version (VersionId INTEGER NOT NULL); INSERT INTO Version VALUES (1); "
      "CREATE TABLE Path (PathId SERIAL PRIMARY KEY, Path TEXT NOT NULL); "
      "CREATE TABLE Filename (FilenameId SERIAL PRIMARY KEY, Name TEXT NOT NULL)";
  for (const char* encoding : {"UTF8", "SQL_ASCII"}) {
    std::string name = db_name_ + "_text_" + (strcmp(encoding, "UTF8") == 0 ? "utf8" : "ascii");
    ASSERT_TRUE(create_pg_database(name, encoding));
    B_DB* setup = open_handle(true, name);  // an empty database: the library makes its tables
    ASSERT_NE(setup, nullptr);
    ASSERT_TRUE(db_sql_query(setup, "DROP TABLE Version, Path, Filename", nullptr, nullptr)) << db_strerror(setup);
    ASSERT_TRUE(db_sql_query(setup, old_schema, nullptr, nullptr)) << db_strerror(setup);
    db_close_database(nullptr, setup);
    B_DB* h = init_handle(true, name);
    ASSERT_NE(h, nullptr);
    bool opened = db_open_database(nullptr, h);
    std::string err = db_strerror(h);
    db_close_database(nullptr, h);
    if (strcmp(encoding, "UTF8") == 0) {
      EXPECT_FALSE(opened);
      EXPECT_NE(err.find("cannot hold file names that are not valid UTF8"), std::string::npos) << err;
      EXPECT_NE(err.find("SQL_ASCII"), std::string::npos) << err;
    } else {
      EXPECT_TRUE(opened) << err;
    }
  }
}

// Once the connection of a job's batch is gone, the batch says so, so that
// the job stops sending rows that can only fail again.
TEST_P(PgAttributesTest, BatchWhoseConnectionIsGoneIsNotUsable) {
  B_DB* shared = open_handle(false);
  ASSERT_NE(shared, nullptr);
  extra_.push_back(shared);
  int a = 0;
  JCR* job = reinterpret_cast<JCR*>(&a);
  ASSERT_TRUE(db_start_transaction(job, shared)) << db_strerror(shared);
  EXPECT_TRUE(db_batch_usable(job, shared));
  pg_admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname='" + db_name_ + "'", nullptr);
  bool failed = false;
  char name[64];
  // Rows are buffered: the loss shows when a buffer goes out.
  for (int i = 1; i <= 30000 && !failed; i++) {
    snprintf(name, sizeof(name), "/gone/f%d", i);
    ATTR_DBR f = file(1, i, name, "P0A");
    failed = !db_create_file_attributes_record(job, shared, &f);
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(db_batch_usable(job, shared));
  ATTR_DBR last = file(1, 30001, "/gone/last", "P0A");
  EXPECT_FALSE(db_end_transaction(job, shared, &last));
}

INSTANTIATE_TEST_SUITE_P(Engines, AttributesTest, testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, PgAttributesTest, testing::Values(EngineKind::PostgreSQL), engine_name);
