// Catalog attribute inserts: files per second through the library against the
// engine's own batched insert of the same File rows, measured in the same run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cats/cats.h"

namespace {

// Builds one list of made-up paths and times how fast it can be stored two ways: through the
// catalog library, and straight into a table of the same shape using the database engine's own
// interface. The library gets only full path names, while the direct insert is handed ready-made
// path and name numbers. Each iteration starts with a new database and removes it afterwards, so
// earlier rows never slow later ones. Failures travel back through ok flags, and the benchmark
// functions check them only after cleaning up.
const char kLStat[] = "P0A CHt B A A A 0 0 BAA BAA BJVvEk BJVvEk BJVvEk A A C";
const char kDigest[] = "oUDnDoEk7tgqjPvEl3wQ9A";

// One backed-up file: 100 files a directory; a quarter of the names are
// common ones ("Makefile", "index.html"...) seen in many directories.
struct BenchFile {
  std::string fname;
  // Used only by the direct inserts, as PathId and FilenameId.
  int64_t path_no, name_no;
};

std::vector<BenchFile> make_files(int n) {
  std::vector<BenchFile> files(n);
  char buf[128];
  for (int i = 0; i < n; i++) {
    int dir = i / 100;
    bool common = i % 4 == 0;
    // Common names repeat every 200 files and use only multiples of 4, which makes 50 different
    // ones; the others are unique and start above 1000, so the two ranges never meet. File 404
    // gets directory 4 and common0000004.dat, file 405 gets file0001405.dat.
    int64_t name_no = common ? i % 200 : 1000 + i;
    snprintf(buf, sizeof(buf), "/home/user/projects/tree%03d/dir%05d/%s%07lld.dat", dir / 100, dir,
             common ? "common" : "file", static_cast<long long>(name_no));
    // The numbers are shifted by one so that ids start at 1: file 404 is stored with path 5 and
    // name 5.
    files[i] = {buf, dir + 1, name_no + 1};
  }
  return files;
}

// Time of one library batch of `files` for a new job, in seconds.
double library_insert(B_DB* db, const std::vector<BenchFile>& files, bool* ok) {
  JOB_DBR jr{};
  snprintf(jr.Job, sizeof(jr.Job), "bench.%d", rand());
  strcpy(jr.Name, "bench");
  jr.JobType = 'B';
  jr.JobLevel = 'F';
  jr.JobStatus = 'R';
  *ok = db_create_job_record(nullptr, db, &jr);
  // The job record exists by now, so its cost stays out of the time.
  auto t0 = std::chrono::steady_clock::now();
  ATTR_DBR ar{};
  ar.JobId = jr.JobId;
  ar.Stream = 1;
  strcpy(ar.Digest, kDigest);
  ar.DigestType = 1;
  // FileIndex counts from 1 in list order, as in the direct inserts.
  uint32_t index = 0;
  // After a failure ok stays false and the && chains skip the remaining database calls, though the
  // loop still runs to its end.
  for (const BenchFile& f : files) {
    *ok = *ok && db_start_transaction(nullptr, db);
    ar.fname = const_cast<char*>(f.fname.c_str());
    ar.attr = const_cast<char*>(kLStat);
    ar.FileIndex = ++index;
    *ok = *ok && db_create_file_attributes_record(nullptr, db, &ar);
  }
  *ok = *ok && db_end_transaction(nullptr, db, nullptr);
  // Read after db_end_transaction, so the cost of ending the transaction is included.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The layout and indexes of the catalog's File table, filled with known ids.
const char kBaselineTable[] =
    "CREATE TABLE BaseFile (FileId BIGINT PRIMARY KEY, FileIndex BIGINT NOT NULL, JobId INTEGER NOT NULL, "
    "PathId INTEGER NOT NULL, FilenameId INTEGER NOT NULL, MarkId INTEGER NOT NULL DEFAULT 0, "
    "LStat TEXT NOT NULL, Digest TEXT NOT NULL, DigestType SMALLINT NOT NULL);"
    "CREATE INDEX BaseFile_JobId ON BaseFile (JobId, PathId, FilenameId);"
    "CREATE INDEX BaseFile_FilenameId ON BaseFile (FilenameId, PathId)";

double sqlite_baseline(const std::string& path, const std::vector<BenchFile>& files, bool* ok) {
  sqlite3* db = nullptr;
  *ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
  // Set before any transaction begins, as SQLite cannot switch the journal mode inside one.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  *ok = *ok && sqlite3_exec(db, kBaselineTable, nullptr, nullptr, nullptr) == SQLITE_OK;
  // The table and both its indexes already exist, so the time includes keeping the indexes up to
  // date for each row.
  auto t0 = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // Parameter numbers count the question marks, not the columns: with JobId fixed at 1, parameter
  // 3 is PathId, the fourth column.
  sqlite3_prepare_v2(db, "INSERT INTO BaseFile VALUES (?,?,1,?,?,0,?,?,1)", -1, &st, nullptr);
  int64_t id = 0;
  for (const BenchFile& f : files) {
    ++id;
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_int64(st, 2, id);
    sqlite3_bind_int64(st, 3, f.path_no);
    sqlite3_bind_int64(st, 4, f.name_no);
    // SQLITE_STATIC tells SQLite that the text stays valid, which holds for these constant arrays,
    // so it makes no copy.
    sqlite3_bind_text(st, 5, kLStat, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, kDigest, -1, SQLITE_STATIC);
    *ok = *ok && sqlite3_step(st) == SQLITE_DONE;
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  // The statement has to be finalized before sqlite3_close, which refuses to close a connection
  // with open statements.
  sqlite3_finalize(st);
  *ok = *ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_close(db);
  return secs;
}

// Treats a variable set to nothing like one that is not set, so callers test only for null.
const char* env(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

PGconn* pg_connect(const char* dbname) {
  // The two arrays run in parallel and the null key ends them. A null value in between only means
  // that libpq uses its default for that setting.
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* vals[] = {env("WYVORN_PG_HOST"), env("WYVORN_PG_PORT"), dbname, env("WYVORN_PG_USER"), nullptr};
  return PQconnectdbParams(keys, vals, 0);
}

// True only for commands that return no rows. With several statements in one string, as in
// kBaselineTable, the status is that of the last one run, and an error stops the rest.
bool pg_exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

// COPY of the same rows in buffers of 10,000, the engine's fastest way in.
double pg_baseline(const char* dbname, const std::vector<BenchFile>& files, bool* ok) {
  PGconn* c = pg_connect(dbname);
  *ok = PQstatus(c) == CONNECTION_OK && pg_exec(c, kBaselineTable);
  auto t0 = std::chrono::steady_clock::now();
  *ok = *ok && pg_exec(c, "BEGIN");
  int64_t id = 0;
  std::string data;
  // 200000 files make 20 COPY commands, all inside the one transaction begun above.
  for (size_t start = 0; start < files.size() && *ok; start += 10000) {
    PGresult* r = PQexec(c, "COPY BaseFile FROM STDIN");
    *ok = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    data.clear();
    for (size_t i = start; i < files.size() && i < start + 10000; i++) {
      ++id;
      // One line in COPY's text format, with tabs between columns and a newline at the end. No
      // value holds a tab, newline or backslash, so nothing is escaped.
      data += std::to_string(id) + "\t" + std::to_string(id) + "\t1\t" + std::to_string(files[i].path_no) + "\t" +
              std::to_string(files[i].name_no) + "\t0\t" + kLStat + "\t" + kDigest + "\t1\n";
    }
    *ok = *ok && PQputCopyData(c, data.data(), static_cast<int>(data.size())) == 1 && PQputCopyEnd(c, nullptr) == 1;
    // libpq accepts the next command only once the results have been read up to null; a row the
    // server rejected shows up here as well.
    while ((r = PQgetResult(c)) != nullptr) {
      if (PQresultStatus(r) != PGRES_COMMAND_OK) *ok = false;
      PQclear(r);
    }
  }
  *ok = *ok && pg_exec(c, "COMMIT");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Needed even if the connection failed, since libpq allocates the object in that case too.
  PQfinish(c);
  return secs;
}

// `lib` and `base` are the times of all iterations together.
void report(benchmark::State& state, int n, double lib, double base) {
  const double files = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["files_per_s"] = files / lib;
  state.counters["engine_files_per_s"] = files / base;
  // Above 1 means the library was faster. For 400000 files in 8 s against the engine's 4 s, the
  // rates are 50000 and 100000 and the ratio is 0.5.
  state.counters["ratio_to_engine"] = base / lib;
}

void BM_CatalogInsertSQLite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<BenchFile> files = make_files(n);
  double lib = 0, base = 0;
  for (auto _ : state) {
    // Declared inside the loop because mkdtemp overwrites the X characters and needs them fresh
    // each time.
    char tmpl[] = "/tmp/cats_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    B_DB* db = db_init_database(nullptr, "bench", "", "", "", 0, "", 1, tmpl);
    bool ok = db_open_database(nullptr, db), base_ok = false;
    double t = ok ? library_insert(db, files, &ok) : 0;
    db_close_database(nullptr, db);
    double b = sqlite_baseline(std::string(tmpl) + "/baseline.db", files, &base_ok);
    // Removed before the results are checked, so a failed insert leaves no files behind.
    std::filesystem::remove_all(tmpl);
    if (!ok || !base_ok) {
      state.SkipWithError("insert failed");
      return;
    }
    state.SetIterationTime(t);
    lib += t;
    base += b;
  }
  report(state, n, lib, base);
}

void BM_CatalogInsertPostgreSQL(benchmark::State& state) {
  if (!env("WYVORN_PG_HOST")) {
    state.SkipWithError("WYVORN_PG_HOST is not set");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  std::vector<BenchFile> files = make_files(n);
  double lib = 0, base = 0;
  int round = 0;
  for (auto _ : state) {
    // Process id and round together keep names apart between iterations and between benchmarks
    // running at once.
    std::string name = "cats_bench_" + std::to_string(getpid()) + "_" + std::to_string(round++);
    // Creating and dropping need a connection to some other database, since PostgreSQL will not
    // drop the one a session is connected to.
    PGconn* admin = pg_connect(env("WYVORN_PG_DB") ? env("WYVORN_PG_DB") : "postgres");
    bool ok = pg_exec(admin, "CREATE DATABASE " + name), base_ok = false;
    B_DB* db = db_init_database(nullptr, name.c_str(), env("WYVORN_PG_USER"), "", env("WYVORN_PG_HOST"),
                                atoi(env("WYVORN_PG_PORT") ? env("WYVORN_PG_PORT") : "5432"), "", 1, "");
    ok = ok && db_open_database(nullptr, db);
    double t = ok ? library_insert(db, files, &ok) : 0;
    db_close_database(nullptr, db);
    // Runs in the same new database, after the library has closed its connection, and is skipped
    // if the library's part failed.
    double b = ok ? pg_baseline(name.c_str(), files, &base_ok) : 0;
    // FORCE ends sessions still connected to the database, and IF EXISTS covers the case where
    // creating it failed.
    pg_exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    PQfinish(admin);
    if (!ok || !base_ok) {
      state.SkipWithError("insert failed");
      return;
    }
    state.SetIterationTime(t);
    lib += t;
    base += b;
  }
  report(state, n, lib, base);
}

}  // namespace

// The iteration count is fixed at two because each one builds and fills a whole database; only the
// library's time is reported as the iteration time.
BENCHMARK(BM_CatalogInsertSQLite)->Arg(200000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogInsertPostgreSQL)->Arg(200000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
