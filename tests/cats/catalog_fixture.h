// Test fixture: a fresh, empty catalog on SQLite or on the test PostgreSQL server.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cats/cats.h"
#include "tests/cats/sql_rows.h"

// Gives each catalog test a temporary folder and an empty catalog of its own, on the engine named
// by the test's parameter. SetUp makes the folder, creates a database where the engine is
// PostgreSQL and opens db_, through which the record helpers work. Further handles that a test
// puts into extra_ and databases made by create_pg_database are remembered, and TearDown closes
// the handles before it drops the databases. Without a server host in the environment the
// PostgreSQL cases are skipped, or fail if the environment requires them.
enum class EngineKind { SQLite, PostgreSQL };

inline std::string engine_name(const testing::TestParamInfo<EngineKind>& info) {
  return info.param == EngineKind::SQLite ? "SQLite" : "PostgreSQL";
}

// An empty variable counts as unset, so callers need to test only the pointer, and a blank host
// skips the PostgreSQL cases just as a missing one does.
inline const char* env(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// Runs one administrative statement on the test server's main database.
inline bool pg_admin(const std::string& sql, std::string* err) {
  std::string port = env("WYVORN_PG_PORT") ? env("WYVORN_PG_PORT") : "5432";
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* vals[] = {env("WYVORN_PG_HOST"), port.c_str(), env("WYVORN_PG_DB") ? env("WYVORN_PG_DB") : "postgres",
                        env("WYVORN_PG_USER"), nullptr};
  // The final 0 makes libpq take dbname as a plain name and not expand it as a connection string.
  // A null user leaves the choice to libpq's defaults.
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    // Success means a command without a result set, such as CREATE DATABASE. A SELECT ends in
    // PGRES_TUPLES_OK and so yields false even though it ran; callers that send one must not rely
    // on the result.
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok && err) *err = PQresultErrorMessage(r);
    PQclear(r);
  } else if (err) {
    *err = PQerrorMessage(c);
  }
  // libpq hands out a connection object even when connecting failed, so it is released on both
  // paths, after its error text was copied.
  PQfinish(c);
  return ok;
}

// printf into a std::string, for the named SQL texts.
inline std::string fmt(const char* f, ...) {
  va_list ap, ap2;
  va_start(ap, f);
  // The measuring pass uses up ap, so the writing pass needs its own copy taken beforehand.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  // For "MediaId=%u" with 12 the measured length n is 10. The second pass gets n + 1 = 11, so that
  // its terminating NUL lands on the string's own terminator and no character is cut.
  std::string s(n, '\0');
  vsnprintf(s.data(), n + 1, f, ap2);
  va_end(ap2);
  return s;
}

class CatalogTest : public testing::TestWithParam<EngineKind> {
 protected:
  // A failed ASSERT or a skip leaves this method early, but GoogleTest still calls TearDown, which
  // therefore has to cope with a half-made fixture.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cats_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (GetParam() == EngineKind::PostgreSQL) {
      if (!env("WYVORN_PG_HOST")) {
        if (env("WYVORN_PG_REQUIRED")) FAIL() << "WYVORN_PG_REQUIRED is set but WYVORN_PG_HOST is not";
        GTEST_SKIP() << "WYVORN_PG_HOST is not set";
      }
      // The process id keeps parallel test processes on one server apart, and the counter keeps
      // the tests within a process apart: process 4711 makes cats_4711_0, then cats_4711_1.
      static int seq = 0;
      db_name_ = "cats_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
      // UTF8, as most servers make their databases: the server then checks
      // every text against it.
      ASSERT_TRUE(create_pg_database(db_name_, "UTF8"));
    } else {
      db_name_ = "catalog";
    }
    db_ = open_handle(true);
    ASSERT_NE(db_, nullptr);
  }

  void TearDown() override {
    // Each entry is closed once, so a handle that the test closes itself must not be in extra_,
    // while a shared handle belongs there once per open reference.
    for (B_DB* h : extra_) db_close_database(nullptr, h);
    if (db_) db_close_database(nullptr, db_);
    if (GetParam() == EngineKind::PostgreSQL && env("WYVORN_PG_HOST")) {
      // FORCE ends sessions still connected to the database, which would otherwise make the drop
      // fail.
      for (const std::string& name : pg_databases_) pg_admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", nullptr);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Makes a PostgreSQL database of the test server in `encoding` (dropped
  // at the end of the test); false and a test failure when it cannot.
  bool create_pg_database(const std::string& name, const char* encoding) {
    std::string err;
    // PostgreSQL accepts an encoding other than the template's only with template0, and the C
    // locale fits every encoding. The name is not quoted, so the server folds it to lower case;
    // use lower-case names, since connecting takes the name as given.
    if (!pg_admin("CREATE DATABASE " + name + " ENCODING '" + encoding +
                      "' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'",
                  &err)) {
      ADD_FAILURE() << err;
      return false;
    }
    pg_databases_.push_back(name);
    return true;
  }

  // A handle on the catalog `name` (default: the test catalog), not opened.
  B_DB* init_handle(bool mult, const std::string& name = "") {
    const std::string& db = name.empty() ? db_name_ : name;
    if (GetParam() == EngineKind::PostgreSQL) {
      int port = env("WYVORN_PG_PORT") ? atoi(env("WYVORN_PG_PORT")) : 0;
      return db_init_database(nullptr, db.c_str(), env("WYVORN_PG_USER"), "", env("WYVORN_PG_HOST"), port, "", mult,
                              dir_.c_str());
    }
    return db_init_database(nullptr, db.c_str(), "", "", "", 0, "", mult, dir_.c_str());
  }

  // A new opened handle on the catalog `name` (default: the test catalog);
  // null and a test failure if it cannot open.
  B_DB* open_handle(bool mult, const std::string& name = "") {
    B_DB* h = init_handle(mult, name);
    if (!h) {
      ADD_FAILURE() << "db_init_database gave no handle";
      return nullptr;
    }
    // A handle whose open failed must still be closed, and its error text is read first because it
    // is obtained through that handle.
    if (!db_open_database(nullptr, h)) {
      ADD_FAILURE() << "open failed: " << db_strerror(h);
      db_close_database(nullptr, h);
      return nullptr;
    }
    return h;
  }

  // Runs an SQL text and returns its rows, each field "NULL" for a null.
  std::vector<std::vector<std::string>> rows(const std::string& sql, B_DB* h = nullptr) {
    return sql_rows(h ? h : db_, sql);
  }

  std::string escaped(const char* text) {
    // Room for the worst case, where every character is doubled, plus the NUL: three quotes need 2
    // * 3 + 1 = 7 bytes.
    std::vector<char> buf(2 * strlen(text) + 1);
    db_escape_string(nullptr, db_, buf.data(), text, static_cast<int>(strlen(text)));
    return buf.data();
  }

  uint32_t make_pool(const char* name) {
    POOL_DBR pr{};
    strcpy(pr.Name, name);
    strcpy(pr.PoolType, "Backup");
    pr.VolRetention = 3600;
    pr.Recycle = 1;
    // ASSERT macros return without a value and so cannot be used in a helper that returns an id.
    // After a failure the test therefore runs on with whatever id the record holds.
    EXPECT_TRUE(db_create_pool_record(nullptr, db_, &pr)) << db_strerror(db_);
    return pr.PoolId;
  }

  uint32_t make_volume(const char* name, uint32_t pool, const char* status, utime_t last_written,
                       int slot = 0, int in_changer = 0, uint32_t storage = 0) {
    MEDIA_DBR mr{};
    strcpy(mr.VolumeName, name);
    strcpy(mr.MediaType, "File");
    strcpy(mr.VolStatus, status);
    mr.PoolId = pool;
    mr.LastWritten = last_written;
    mr.Enabled = 1;
    mr.Slot = slot;
    mr.InChanger = in_changer;
    mr.StorageId = storage;
    EXPECT_TRUE(db_create_media_record(nullptr, db_, &mr)) << db_strerror(db_);
    return mr.MediaId;
  }

  uint32_t make_job(const char* name, char type, char level, char status, uint32_t client, uint32_t fileset,
                    uint32_t pool, utime_t start) {
    // Numbers the Job field so that jobs with the same Name still differ: two calls with "J" might
    // store J.0 and J.1. The count runs on across the tests of a process, so tests should not
    // expect particular numbers.
    static int seq = 0;
    JOB_DBR jr{};
    snprintf(jr.Job, sizeof(jr.Job), "%s.%d", name, seq++);
    strcpy(jr.Name, name);
    jr.JobType = type;
    jr.JobLevel = level;
    jr.JobStatus = status;
    jr.ClientId = client;
    jr.FileSetId = fileset;
    jr.PoolId = pool;
    // One start value sets all the times: 1000 gives a scheduled and start time of 1000 and an end
    // time of 1060.
    jr.SchedTime = jr.StartTime = start;
    jr.JobTDate = static_cast<uint64_t>(start);
    jr.EndTime = start + 60;
    jr.JobFiles = 2;
    EXPECT_TRUE(db_create_job_record(nullptr, db_, &jr)) << db_strerror(db_);
    return jr.JobId;
  }

  void add_jobmedia(uint32_t job, uint32_t media, uint32_t first, uint32_t last) {
    JOBMEDIA_DBR jm{};
    jm.JobId = job;
    jm.MediaId = media;
    jm.FirstIndex = first;
    jm.LastIndex = last;
    // The media positions are derived from the file indexes: first 1 and last 3 give files 1 to 3
    // and end block 30.
    jm.StartFile = first;
    jm.EndFile = last;
    jm.EndBlock = 10 * last;
    EXPECT_TRUE(db_create_jobmedia_record(nullptr, db_, &jm)) << db_strerror(db_);
  }

  bool add_file(uint32_t job, uint32_t index, const char* fname, const char* digest = "") {
    ATTR_DBR ar{};
    ar.fname = const_cast<char*>(fname);
    ar.attr = const_cast<char*>("P0A CHt B A A A");
    ar.FileIndex = index;
    ar.Stream = 1;
    ar.JobId = job;
    strcpy(ar.Digest, digest);
    return db_create_file_attributes_record(nullptr, db_, &ar);
  }

  std::string dir_;
  std::string db_name_;
  B_DB* db_ = nullptr;
  std::vector<B_DB*> extra_;
  std::vector<std::string> pg_databases_;
};
