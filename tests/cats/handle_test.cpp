// Handles: sharing, open failures, schema version, the re-entrant lock, listing layouts.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "tests/cats/catalog_fixture.h"

// Checks on both engines how catalog handles are shared, opened and locked, and how listings and
// texts of several statements hand back their rows. Each test starts with the fixture's empty
// catalog and db_ already open. Handles made here are either closed by the test or left to the
// fixture through extra_, so that each reference is closed once.
class HandleTest : public CatalogTest {};

TEST_P(HandleTest, SharedHandlesWithoutMultipleConnections) {
  B_DB* a = open_handle(false);
  // The second open yields the same pointer but counts as a reference of its own, so two closes
  // are needed below.
  B_DB* b = open_handle(false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, db_);  // the fixture's handle was made with multiple connections
  db_close_database(nullptr, b);
  // Still usable after one close.
  EXPECT_EQ(rows("SELECT count(*) FROM Pool", a)[0][0], "0");
  db_close_database(nullptr, a);
  // With the last reference gone, opening must work afresh. The pointer is not compared with the
  // old one, since a new handle may get the same address.
  B_DB* c = open_handle(false);
  ASSERT_NE(c, nullptr);
  db_close_database(nullptr, c);
}

TEST_P(HandleTest, OpenFailuresAndSchemaVersion) {
  // An empty catalog name is refused at once with a null handle, unlike the cases below, where a
  // handle is made and the failure shows only at opening.
  EXPECT_EQ(db_init_database(nullptr, "", "", "", "", 0, "", 1, dir_.c_str()), nullptr);

  B_DB* bad;
  if (GetParam() == EngineKind::SQLite) {
    struct stat st;
    // SQLite keeps the catalog as a file named after it in the working folder, here
    // dir_/catalog.db.
    ASSERT_EQ(stat((dir_ + "/" + db_name_ + ".db").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, of which only the owner's read
    // and write may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the catalog is its owner's only
    bad = db_init_database(nullptr, "x", "", "", "", 0, "", 1, (dir_ + "/missing/folder").c_str());
  } else {
    bad = db_init_database(nullptr, "no_such_database", env("WYVORN_PG_USER"), "", env("WYVORN_PG_HOST"),
                           atoi(env("WYVORN_PG_PORT")), "", 1, "");
  }
  // These handles are made and opened in two steps because the fixture's open_handle would report
  // the expected failure as a test failure.
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(db_open_database(nullptr, bad));
  EXPECT_STRNE(db_strerror(bad), "");
  EXPECT_FALSE(db_sql_query(bad, "SELECT 1", nullptr, nullptr));  // never opened
  db_close_database(nullptr, bad);

  // The version is changed through a handle that is already open, so that the next handle meets
  // the wrong number when it opens.
  ASSERT_TRUE(db_sql_query(db_, "UPDATE Version SET VersionId=99", nullptr, nullptr));
  B_DB* h = GetParam() == EngineKind::SQLite
                ? db_init_database(nullptr, db_name_.c_str(), "", "", "", 0, "", 1, dir_.c_str())
                : db_init_database(nullptr, db_name_.c_str(), env("WYVORN_PG_USER"), "", env("WYVORN_PG_HOST"),
                                   atoi(env("WYVORN_PG_PORT")), "", 1, "");
  EXPECT_FALSE(db_open_database(nullptr, h));
  // Only part of the message is looked for, which leaves the rest of its wording free to change.
  EXPECT_NE(std::string(db_strerror(h)).find("Version error"), std::string::npos) << db_strerror(h);
  db_close_database(nullptr, h);
}

TEST_P(HandleTest, LockIsReentrantAndExcludesOtherConnections) {
  B_DB* other = open_handle(true);  // a second connection to the same catalog
  ASSERT_NE(other, nullptr);
  extra_.push_back(other);
  // Taken twice by the same thread, so the lock is two deep: the first unlock below leaves it at
  // one, and only the second lets the waiter in.
  db_lock(db_);
  db_lock(db_);
  EXPECT_TRUE(db_sql_query(db_, "SELECT 1", nullptr, nullptr));  // the holder works on
  std::atomic<bool> locked{false};
  // The waiter locks through its own connection, so it contends with db_ although the two handles
  // are different objects.
  std::thread waiter([&] {
    db_lock(other);
    locked = true;
    POOL_DBR pr{};
    strcpy(pr.Name, "from-thread");
    // The result is not checked here; the row count at the end of the test shows whether the
    // insert worked.
    db_create_pool_record(nullptr, other, &pr);
    db_unlock(other);
  });
  // Single calls of other connections need no lock.
  POOL_DBR pr{};
  pr.PoolId = 1;
  // No pool exists yet, so the look-up finds nothing. What counts is that it returns at all while
  // db_ holds the lock; if it waited for the lock, this thread would hang before reaching its own
  // unlock.
  EXPECT_FALSE(db_get_pool_record(nullptr, other, &pr));
  db_unlock(db_);
  // Gives the waiter time to get through if one unlock had wrongly released both levels. On a slow
  // machine the check may pass without the waiter having tried yet, but it cannot fail by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(locked);  // still held once
  db_unlock(db_);
  // Joining first ensures that the waiter's row is written before it is counted, and that the
  // thread no longer uses the local variables.
  waiter.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(rows("SELECT count(*) FROM Pool WHERE Name='from-thread'")[0][0], "1");
}

TEST_P(HandleTest, ListingLayoutsAreTheSameOnBothEngines) {
  make_pool("Default");
  POOL_DBR pr{};
  strcpy(pr.Name, "Tapes");
  pr.MaxVols = 12;
  strcpy(pr.PoolType, "Backup");
  strcpy(pr.LabelFormat, "T-");
  ASSERT_TRUE(db_create_pool_record(nullptr, db_, &pr));

  std::string out;
  // Appends, because a listing may arrive in several pieces. It captures nothing, so it converts
  // to a plain function pointer and gets the target string through the context argument.
  auto sink = [](void* c, const char* t) { *static_cast<std::string*>(c) += t; };
  POOL_DBR all{};
  ASSERT_TRUE(db_list_pool_records(nullptr, db_, &all, sink, &out, HORZ_LIST));
  // Each column is as wide as its widest heading or value, with a blank on either side: "Default"
  // has 7 characters, so the Name rule has 9 dashes. Numbers are set to the right and text to the
  // left.
  EXPECT_EQ(out,
            "+--------+---------+---------+---------+-------------+--------------+---------+----------+-------------+\n"
            "| PoolId | Name    | NumVols | MaxVols | MaxVolBytes | VolRetention | Recycle | PoolType | LabelFormat |\n"
            "+--------+---------+---------+---------+-------------+--------------+---------+----------+-------------+\n"
            "|      1 | Default |       0 |       0 |           0 |         3600 |       1 | Backup   | *           |\n"
            "|      2 | Tapes   |       0 |      12 |           0 |            0 |       0 | Backup   | T-          |\n"
            "+--------+---------+---------+---------+-------------+--------------+---------+----------+-------------+\n");

  out.clear();
  ASSERT_TRUE(db_list_sql_query(nullptr, db_, "SELECT PoolId,Name FROM Pool WHERE PoolId=2", sink, &out, 0, VERT_LIST));
  // Labels are padded on the left to the longest one, so Name gets two blanks to match PoolId, and
  // an empty line ends the record.
  EXPECT_EQ(out, "PoolId: 2\n  Name: Tapes\n\n");

  // Jobs: the newest `limit` rows, shown oldest first.
  for (int i = 0; i < 4; i++) make_job("J", 'B', 'F', 'T', 1, 1, 1, 1766000000 + i);
  JOB_DBR jr{};
  // Of the four jobs with ids 1 to 4, a limit of 2 must keep 3 and 4. The ids are searched with
  // their padding to the five-character width of the JobId heading.
  jr.limit = 2;
  out.clear();
  ASSERT_TRUE(db_list_job_records(nullptr, db_, &jr, sink, &out, HORZ_LIST)) << db_strerror(db_);
  EXPECT_NE(out.find("| JobId | Name | StartTime"), std::string::npos) << out;
  EXPECT_EQ(out.find("|     1 |"), std::string::npos) << out;
  EXPECT_NE(out.find("|     3 |"), std::string::npos) << out;
  EXPECT_NE(out.find("|     4 |"), std::string::npos) << out;

  out.clear();
  EXPECT_FALSE(db_list_sql_query(nullptr, db_, "SELECT * FROM NoSuchTable", sink, &out, 1, HORZ_LIST));
  // A failed listing also sends its error to the sink, so the user sees it where the table would
  // have been; the return value alone would not show that.
  EXPECT_NE(out.find("Query failed"), std::string::npos);
  out.clear();
  EXPECT_TRUE(db_list_job_totals(nullptr, db_, &jr, sink, &out));
  EXPECT_NE(out.find("| Jobs | Files | Bytes |"), std::string::npos) << out;

  // Files, stretches and clients of the catalog, each through its own listing.
  ASSERT_TRUE(add_file(3, 1, "/srv/a b/c'd"));
  uint32_t vol = make_volume("Vol1", 1, "Append", 0);
  add_jobmedia(3, vol, 1, 1);
  CLIENT_DBR cr{};
  strcpy(cr.Name, "fd1");
  ASSERT_TRUE(db_create_client_record(nullptr, db_, &cr));
  struct Listing {
    std::function<bool(std::string*)> call;
    const char* expect;
  } listings[] = {
      {[&](std::string* o) { return db_list_files_for_job(nullptr, db_, 3, sink, o); }, "| /srv/a b/c'd |"},
      {[&](std::string* o) { return db_list_jobmedia_records(nullptr, db_, 3, sink, o, HORZ_LIST); }, "| Vol1 "},
      {[&](std::string* o) { return db_list_jobmedia_records(nullptr, db_, 0, sink, o, VERT_LIST); },
       "VolumeName: Vol1\n"},
      {[&](std::string* o) { return db_list_client_records(nullptr, db_, sink, o, HORZ_LIST); }, "| fd1  |"},
      {[&](std::string* o) { return db_list_job_records(nullptr, db_, &jr, sink, o, VERT_LIST); }, "JobStatus: T\n"},
  };
  for (const Listing& l : listings) {
    out.clear();
    EXPECT_TRUE(l.call(&out)) << db_strerror(db_);
    EXPECT_NE(out.find(l.expect), std::string::npos) << l.expect << " not in\n" << out;
  }
}

TEST_P(HandleTest, TextOfSeveralStatements) {
  // The cases run in order on one catalog, and the third needs the table T1 made by the second.
  // There the unknown column fails the whole call, yet the 7 already handed over stays and the 8
  // is never reached. An empty text succeeds without rows.
  struct Case {
    const char* sql;
    bool ok;
    std::vector<std::string> rows;  // first field of every row handed over
  } cases[] = {
      {"SELECT 1; SELECT 2", true, {"1", "2"}},
      {"CREATE TABLE T1 (a INTEGER); INSERT INTO T1 VALUES (5); SELECT a FROM T1", true, {"5"}},
      {"SELECT 7; SELECT nope FROM T1; SELECT 8", false, {"7"}},
      {"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> got;
    bool ok = db_sql_query(
        db_, c.sql,
        [](void* ctx, int, char** row) {
          // A std::string cannot be built from a null pointer, so a null field is recorded as the
          // word NULL.
          static_cast<std::vector<std::string>*>(ctx)->push_back(row[0] ? row[0] : "NULL");
          return 0;
        },
        &got);
    EXPECT_EQ(ok, c.ok) << db_strerror(db_);
    EXPECT_EQ(got, c.rows);
  }
}

// Both engines run the same expectations, so a difference between them shows as a failure of the
// instance that engine_name labels.
INSTANTIATE_TEST_SUITE_P(Engines, HandleTest, testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);
