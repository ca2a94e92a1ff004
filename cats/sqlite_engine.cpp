// SQLite engine of the catalog: the embedded default, one database file.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cats/cats_private.h"

namespace {

// Busy writers of other connections are waited for this long (milliseconds).
constexpr int kBusyTimeoutMs = 60000;
// File names cached per batch; the cache is cleared when it grows past this.
constexpr size_t kNameCacheLimit = 200000;

class SqliteEngine final : public Engine {
 public:
  ~SqliteEngine() override {
    for (auto& kv : cache_) sqlite3_finalize(kv.second);
    if (db_) sqlite3_close(db_);
  }

  Dialect dialect() const override { return Dialect::SQLite; }

  bool connect(const ConnParams& cp, std::string& err) override {
    std::string path = cp.working_directory.empty() ? "." : cp.working_directory;
    path += "/" + cp.db_name + ".db";
    // The catalog names every file of every client: readable by its owner
    // only. SQLite gives its journal files the same mode.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      err = "Unable to open catalog database \"" + path + "\": " +
            (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
      return false;
    }
    // The handle's own lock serialises every use of the connection.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Names are text here already: name_bytes() is the text itself.
    sqlite3_create_function_v2(
        db_, "name_bytes", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* c, int, sqlite3_value** v) { sqlite3_result_value(c, v[0]); }, nullptr, nullptr,
        nullptr);
    // WAL lets readers go on while a job's batch writes; NORMAL syncs at checkpoints.
    // A larger page cache keeps the File and Filename indexes of a big
    // batch in memory.
    return exec_text("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536", nullptr,
                     nullptr, err);
  }

  bool exec(const char* sql, const Param* params, int nparams, const HeaderFn* header,
            const RowFn* rows, int64_t* affected, std::string& err) override {
    sqlite3_stmt* st = prepared(sql, err);
    if (!st) return false;
    for (int i = 0; i < nparams; i++) {
      const Param& p = params[i];
      int rc = p.kind == Param::Int    ? sqlite3_bind_int64(st, i + 1, p.i)
               : p.kind == Param::Text ? sqlite3_bind_text(st, i + 1, p.s, -1, SQLITE_STATIC)
               : p.kind == Param::Bytes ? sqlite3_bind_text(st, i + 1, p.s, static_cast<int>(p.i), SQLITE_STATIC)
                                       : sqlite3_bind_null(st, i + 1);
      if (rc != SQLITE_OK) {
        err = sqlite3_errmsg(db_);
        sqlite3_reset(st);
        return false;
      }
    }
    bool ok = step_all(st, header, rows, err);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (ok && affected) *affected = sqlite3_changes(db_);
    return ok;
  }

  bool exec_text(const char* sql, const HeaderFn* header, const RowFn* rows, std::string& err) override {
    const char* tail = sql;
    while (tail && *tail) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, tail, -1, &st, &tail) != SQLITE_OK) {
        err = sqlite3_errmsg(db_);
        return false;
      }
      if (!st) continue;  // blank text or a lone ";"
      bool ok = step_all(st, header, rows, err);
      sqlite3_finalize(st);
      if (!ok) return false;
    }
    return true;
  }

  void escape(char* snew, const char* old, int len) override { standard_escape(snew, old, len); }

  // A batch takes the write lock at once: a deferred one that read first
  // could not write any more once another connection had committed.
  const char* begin_text() const override { return "BEGIN IMMEDIATE"; }

  // Rows go straight in: in a transaction SQLite's prepared statements are
  // faster than any buffering would be, and the new FileId is known at once.
  bool insert_file(FileRow& row, bool in_batch, std::string& err) override {
    int64_t path_id, name_id;
    if (row.path == last_path_ && last_path_id_) {
      path_id = last_path_id_;
    } else {
      if (!find_or_insert("INSERT OR IGNORE INTO Path (Path) VALUES (?)",
                          "SELECT PathId FROM Path WHERE Path=?", row.path, &path_id, err))
        return false;
      last_path_ = row.path;
      last_path_id_ = path_id;
    }
    auto it = names_.find(row.name);
    if (it != names_.end()) {
      name_id = it->second;
    } else {
      if (!find_or_insert("INSERT OR IGNORE INTO Filename (Name) VALUES (?)",
                          "SELECT FilenameId FROM Filename WHERE Name=?", row.name, &name_id, err))
        return false;
      if (names_.size() >= kNameCacheLimit) names_.clear();
      names_.emplace(row.name, name_id);
    }
    Param p[] = {Param(row.FileIndex), Param(row.JobId),      Param(path_id),       Param(name_id),
                 Param(row.lstat),     Param(row.digest),     Param(row.DigestType)};
    if (!exec("INSERT INTO File (FileIndex,JobId,PathId,FilenameId,MarkId,LStat,Digest,DigestType) "
              "VALUES (?,?,?,?,0,?,?,?)",
              p, 7, nullptr, nullptr, nullptr, err))
      return false;
    row.FileId = sqlite3_last_insert_rowid(db_);
    return true;
  }

  bool set_buffered_digest(FileId_t, const char*, int) override { return false; }
  bool flush_files(std::string&) override { return true; }
  bool has_buffered_files() const override { return false; }

  // After a rollback the cached ids may name rows that are gone.
  void discard_files() override {
    names_.clear();
    last_path_.clear();
    last_path_id_ = 0;
  }

 private:
  sqlite3_stmt* prepared(const char* sql, std::string& err) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      err = sqlite3_errmsg(db_);
      return nullptr;
    }
    cache_.emplace(sql, st);
    return st;
  }

  bool step_all(sqlite3_stmt* st, const HeaderFn* header, const RowFn* rows, std::string& err) {
    int n = sqlite3_column_count(st);
    if (header && n > 0) {
      std::vector<const char*> names(n);
      for (int i = 0; i < n; i++) names[i] = sqlite3_column_name(st, i);
      (*header)(n, names.data());
    }
    std::vector<char*> row(n > 0 ? n : 1);
    bool taking = rows != nullptr;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) {
        err = sqlite3_errmsg(db_);
        return false;
      }
      if (!taking) continue;
      for (int i = 0; i < n; i++)
        row[i] = reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(st, i)));
      if ((*rows)(n, row.data()) != 0) taking = false;
    }
  }

  // One round of "insert unless present, else look up" for Path and Filename.
  bool find_or_insert(const char* insert_sql, const char* select_sql, const std::string& value,
                      int64_t* id, std::string& err) {
    Param p[] = {Param(value)};
    int64_t changed = 0;
    if (!exec(insert_sql, p, 1, nullptr, nullptr, &changed, err)) return false;
    if (changed == 1) {
      *id = sqlite3_last_insert_rowid(db_);
      return true;
    }
    *id = 0;
    RowFn take = [id](int, char** r) {
      *id = r[0] ? strtoll(r[0], nullptr, 10) : 0;
      return 1;
    };
    if (!exec(select_sql, p, 1, nullptr, &take, nullptr, err)) return false;
    if (*id == 0) {
      err = "Lost the row of \"" + value + "\"";
      return false;
    }
    return true;
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_map<std::string, int64_t> names_;
  std::string last_path_;
  int64_t last_path_id_ = 0;
};

}  // namespace

std::unique_ptr<Engine> make_sqlite_engine() { return std::make_unique<SqliteEngine>(); }
