// Catalog handles: making, sharing, opening and closing them; statement helpers.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <ctime>
#include <mutex>
#include <vector>

#include "cats/cats_private.h"

namespace {

// Handles that may be shared (made without multiple connections).
std::mutex registry_mutex;
std::vector<B_DB*> registry;
// The db_lock of each catalog, by engine and connection parameters; an entry
// lives while a handle holds it.
std::map<std::string, std::weak_ptr<std::recursive_mutex>> work_locks;

std::string catalog_key(const ConnParams& cp, bool pg) {
  return std::string(pg ? "pg" : "lite") + '\0' + cp.db_name + '\0' + cp.address + '\0' +
         std::to_string(cp.port) + '\0' + cp.socket + '\0' + (pg ? std::string() : cp.working_directory);
}

const char* nz(const char* s) { return s ? s : ""; }

bool same_catalog(const B_DB* a, const ConnParams& cp, bool pg) {
  return !a->mult_db_connections && a->use_postgresql == pg && a->cp.db_name == cp.db_name &&
         a->cp.address == cp.address && a->cp.port == cp.port && a->cp.socket == cp.socket &&
         a->cp.user == cp.user && a->cp.working_directory == cp.working_directory;
}

// Makes name_bytes(text), the form of a text compared with the name columns
// in the named SQL texts: for bytea columns the text's bytes as the database
// holds them, for text columns the text. Made again only when its kind is not
// the columns'.
bool name_function(Engine& e, bool bytea, std::string& err) {
  std::string returns;
  RowFn take = [&returns](int, char** r) {
    returns = r[0] ? r[0] : "";
    return 1;
  };
  if (!e.exec("SELECT format_type(prorettype,NULL) FROM pg_proc WHERE proname='name_bytes' "
              "AND pronamespace=(SELECT oid FROM pg_namespace WHERE nspname=current_schema())",
              nullptr, 0, nullptr, &take, nullptr, err))
    return false;
  if (returns == (bytea ? "bytea" : "text")) return true;
  return e.exec_text(bytea ? "DROP FUNCTION IF EXISTS name_bytes(text); CREATE FUNCTION name_bytes(text) "
                             "RETURNS bytea AS $$ SELECT convert_to($1, getdatabaseencoding()) $$ "
                             "LANGUAGE sql IMMUTABLE STRICT"
                           : "DROP FUNCTION IF EXISTS name_bytes(text); CREATE FUNCTION name_bytes(text) "
                             "RETURNS text AS $$ SELECT $1 $$ LANGUAGE sql IMMUTABLE STRICT",
                     nullptr, nullptr, err);
}

// File names are bytes. A PostgreSQL catalog keeps them as bytea; one whose
// name columns are text holds every name only in a SQL_ASCII database, where
// the server checks no encoding. Any other is refused.
bool names_fit(B_DB* mdb, std::string& err) {
  Engine& e = *mdb->engine;
  std::string text_columns, encoding;
  RowFn columns = [&text_columns](int, char** r) {
    if (r[0] && strcmp(r[1] ? r[1] : "", "bytea") != 0) text_columns += std::string(text_columns.empty() ? "" : ", ") + r[0];
    return 0;
  };
  RowFn enc = [&encoding](int, char** r) {
    encoding = r[0] ? r[0] : "";
    return 1;
  };
  if (!e.exec("SELECT table_name||'.'||column_name,data_type FROM information_schema.columns "
              "WHERE table_schema=current_schema() AND ((table_name='path' AND column_name='path') "
              "OR (table_name='filename' AND column_name='name'))",
              nullptr, 0, nullptr, &columns, nullptr, err) ||
      !e.exec("SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname=current_database()", nullptr, 0,
              nullptr, &enc, nullptr, err))
    return false;
  if (text_columns.empty() || encoding == "SQL_ASCII") return name_function(e, text_columns.empty(), err);
  err = "Catalog database \"" + mdb->cp.db_name + "\" cannot hold file names that are not valid " + encoding +
        ": its columns " + text_columns + " are text and its encoding is " + encoding +
        ". Use a database created with ENCODING 'SQL_ASCII', or let the Director create the tables in an empty "
        "database";
  return false;
}

// Creates the schema in an empty catalog, or checks the version of an
// existing one; serialised against other processes opening the same catalog.
bool check_schema(B_DB* mdb) {
  Engine& e = *mdb->engine;
  std::string err;
  const bool lite = e.dialect() == Dialect::SQLite;
  if (!e.exec_text(lite ? "BEGIN IMMEDIATE" : "BEGIN; SELECT pg_advisory_xact_lock(7291641)", nullptr,
                   nullptr, err)) {
    mdb->errmsg = err;
    return false;
  }
  int64_t tables = 0;
  RowFn count = [&tables](int, char** r) {
    tables = r[0] ? strtoll(r[0], nullptr, 10) : 0;
    return 1;
  };
  bool ok = e.exec(lite ? "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='Version'"
                        : "SELECT count(*) FROM pg_tables WHERE schemaname=current_schema() "
                          "AND tablename='version'",
                   nullptr, 0, nullptr, &count, nullptr, err);
  if (ok && tables == 0) {
    for (const std::string& stmt : schema_statements(e.dialect())) {
      if (!(ok = e.exec_text(stmt.c_str(), nullptr, nullptr, err))) break;
    }
    Param v[] = {Param(CATS_SCHEMA_VERSION)};
    if (ok) ok = e.exec("INSERT INTO Version (VersionId) VALUES (?)", v, 1, nullptr, nullptr, nullptr, err);
    if (ok && !lite) ok = names_fit(mdb, err);
  } else if (ok) {
    int64_t version = -1;
    RowFn take = [&version](int, char** r) {
      version = r[0] ? strtoll(r[0], nullptr, 10) : -1;
      return 1;
    };
    ok = e.exec("SELECT VersionId FROM Version", nullptr, 0, nullptr, &take, nullptr, err);
    if (ok && version != CATS_SCHEMA_VERSION) {
      err = "Version error for database \"" + mdb->cp.db_name + "\". Wanted " +
            std::to_string(CATS_SCHEMA_VERSION) + ", got " + std::to_string(version);
      ok = false;
    }
    if (ok && !lite) ok = names_fit(mdb, err);
  }
  std::string err2;
  if (ok) {
    ok = e.exec_text("COMMIT", nullptr, nullptr, err);
  } else {
    e.exec_text("ROLLBACK", nullptr, nullptr, err2);
  }
  if (!ok) mdb->errmsg = err;
  return ok;
}

}  // namespace

B_DB* db_init_database(JCR* jcr, const char* db_name, const char* db_user, const char* db_password,
                       const char* db_address, int db_port, const char* db_socket,
                       int mult_db_connections, const char* working_directory) {
  if (!db_name || !*db_name) return nullptr;
  ConnParams cp;
  cp.db_name = db_name;
  cp.user = nz(db_user);
  cp.password = nz(db_password);
  cp.address = nz(db_address);
  cp.socket = nz(db_socket);
  cp.working_directory = nz(working_directory);
  cp.port = db_port;
  const bool pg = !cp.address.empty() || !cp.socket.empty();

  std::lock_guard<std::mutex> g(registry_mutex);
  if (!mult_db_connections) {
    for (B_DB* m : registry) {
      if (same_catalog(m, cp, pg)) {
        m->ref_count++;
        return m;
      }
    }
  }
  B_DB* mdb = new B_DB;
  std::weak_ptr<std::recursive_mutex>& slot = work_locks[catalog_key(cp, pg)];
  mdb->work_lock = slot.lock();
  if (!mdb->work_lock) {
    mdb->work_lock = std::make_shared<std::recursive_mutex>();
    slot = mdb->work_lock;
  }
  mdb->cp = cp;
  mdb->use_postgresql = pg;
  mdb->mult_db_connections = mult_db_connections != 0;
  if (!mdb->mult_db_connections) registry.push_back(mdb);
  return mdb;
}

bool db_open_database(JCR* jcr, B_DB* mdb) {
  if (!mdb) return false;
  DbLock l(mdb);
  if (mdb->connected) return true;
  mdb->engine = mdb->use_postgresql ? make_postgresql_engine() : make_sqlite_engine();
  std::string err;
  if (!mdb->engine->connect(mdb->cp, err)) {
    mdb->errmsg = err;
    mdb->engine.reset();
    return false;
  }
  if (!check_schema(mdb)) {
    mdb->engine.reset();
    return false;
  }
  mdb->connected = true;
  mdb->errmsg.clear();
  return true;
}

void db_close_database(JCR* jcr, B_DB* mdb) {
  if (!mdb) return;
  // The job's batch ends with the job's reference to the handle.
  bool has_batch;
  {
    DbLock l(mdb);
    has_batch = mdb->batches.count(jcr) != 0;
  }
  if (has_batch) finish_job_batch(jcr, mdb, nullptr);
  {
    // The registry's mutex is never held while a handle's lock is taken: a
    // holder of the handle's lock may make or close handles.
    std::lock_guard<std::mutex> g(registry_mutex);
    if (--mdb->ref_count > 0) return;
    for (size_t i = 0; i < registry.size(); i++) {
      if (registry[i] == mdb) {
        registry.erase(registry.begin() + i);
        break;
      }
    }
  }
  // Batches of jobs that never ended them are committed as they are.
  for (;;) {
    JCR* owner;
    {
      DbLock l(mdb);
      if (mdb->batches.empty()) break;
      owner = mdb->batches.begin()->first;
    }
    finish_job_batch(owner, mdb, nullptr);
  }
  {
    DbLock l(mdb);
    if (mdb->connected && mdb->in_transaction) end_batch(mdb);
  }
  std::string key = catalog_key(mdb->cp, mdb->use_postgresql);
  delete mdb;
  std::lock_guard<std::mutex> g(registry_mutex);
  auto it = work_locks.find(key);
  if (it != work_locks.end() && it->second.expired()) work_locks.erase(it);
}

const char* db_strerror(B_DB* mdb) {
  if (!mdb) return "no catalog handle\n";
  // Callers print the text as the end of a message: it ends with a line end.
  DbLock l(mdb);
  if (!mdb->errmsg.empty() && mdb->errmsg.back() != '\n') mdb->errmsg += '\n';
  return mdb->errmsg.c_str();
}

void _db_lock(const char* file, int line, B_DB* mdb) { mdb->work_lock->lock(); }

void _db_unlock(const char* file, int line, B_DB* mdb) { mdb->work_lock->unlock(); }

void db_escape_string(JCR* jcr, B_DB* mdb, char* snew, const char* old, int len) {
  if (mdb && mdb->engine) {
    DbLock l(mdb);
    mdb->engine->escape(snew, old, len);
    return;
  }
  // Not connected: the standard SQL form, which both engines accept.
  standard_escape(snew, old, len);
}

void standard_escape(char* snew, const char* old, int len) {
  char* n = snew;
  for (int i = 0; i < len && old[i]; i++) {
    if (old[i] == '\'') *n++ = '\'';
    *n++ = old[i];
  }
  *n = 0;
}

bool set_error(B_DB* mdb, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  mdb->errmsg = buf;
  return false;
}

namespace {

// Writes buffered attribute rows, then runs `body` guarded when a batch is open.
template <class F>
bool guarded(B_DB* mdb, F body) {
  if (!mdb->engine) return set_error(mdb, "Catalog database \"%s\" is not open", mdb->cp.db_name.c_str());
  std::string err;
  if (mdb->in_transaction && !mdb->batch_only && !mdb->batch_statement) {
    // Other work never runs inside an attribute batch: what this statement
    // writes is committed when it returns, whatever batch is open. A failed
    // commit is recorded on the batches whose rows it held.
    end_batch(mdb);
  }
  if (mdb->engine->has_buffered_files() && !mdb->engine->flush_files(err)) {
    mdb->errmsg = err;
    return false;
  }
  if (mdb->in_transaction && !mdb->engine->begin_guard(err)) {
    mdb->errmsg = err;
    return false;
  }
  bool ok = body(err);
  if (mdb->in_transaction) mdb->engine->end_guard(ok);
  if (!ok) mdb->errmsg = err;
  return ok;
}

}  // namespace

bool run(B_DB* mdb, const char* sql, const std::vector<Param>& params, const RowFn* rows,
         int64_t* affected, const HeaderFn* header) {
  return guarded(mdb, [&](std::string& err) {
    return mdb->engine->exec(sql, params.data(), static_cast<int>(params.size()), header, rows,
                             affected, err);
  });
}

bool run_text(B_DB* mdb, const char* sql, const HeaderFn* header, const RowFn* rows) {
  return guarded(mdb, [&](std::string& err) { return mdb->engine->exec_text(sql, header, rows, err); });
}

bool run_atomic(B_DB* mdb, const std::function<bool()>& body) {
  if (!mdb->engine) return set_error(mdb, "Catalog database \"%s\" is not open", mdb->cp.db_name.c_str());
  if (mdb->in_atomic) return body();
  if (mdb->in_transaction && !mdb->batch_only) end_batch(mdb);
  std::string err;
  if (!mdb->engine->exec_text("BEGIN", nullptr, nullptr, err)) {
    mdb->errmsg = err;
    return false;
  }
  mdb->in_atomic = true;
  bool ok = body();
  mdb->in_atomic = false;
  std::string err2;
  if (ok && !mdb->engine->exec_text("COMMIT", nullptr, nullptr, err)) {
    mdb->errmsg = err;
    ok = false;
  }
  if (!ok) mdb->engine->exec_text("ROLLBACK", nullptr, nullptr, err2);
  return ok;
}

bool run_one(B_DB* mdb, const char* sql, const std::vector<Param>& params,
             const std::function<void(char** row)>& take, bool* found) {
  *found = false;
  RowFn fn = [&](int, char** row) {
    take(row);
    *found = true;
    return 1;
  };
  return run(mdb, sql, params, &fn);
}

bool get_by_id_or_name(B_DB* mdb, const char* kind, const char* by_id, uint32_t id, const char* by_name,
                       const char* name, const std::function<void(char** row)>& take) {
  bool found = false;
  if (id != 0) {
    if (!run_one(mdb, by_id, {id}, take, &found)) return false;
    if (!found) return set_error(mdb, "%s record with id %u not found", kind, id);
    return true;
  }
  if (!name || !*name) return set_error(mdb, "No %s name or id given", kind);
  std::string key = name;  // the record is overwritten by `take`
  if (!run_one(mdb, by_name, {key}, take, &found)) return false;
  if (!found) return set_error(mdb, "%s \"%s\" not found in catalog", kind, key.c_str());
  return true;
}

bool run_insert(B_DB* mdb, const char* sql, const std::vector<Param>& params, int64_t* id) {
  *id = 0;
  RowFn fn = [id](int, char** row) {
    *id = row[0] ? strtoll(row[0], nullptr, 10) : 0;
    return 1;
  };
  if (!run(mdb, sql, params, &fn)) return false;
  if (*id <= 0) return set_error(mdb, "Insert did not return a new id");
  return true;
}

void time_to_text(utime_t t, char* buf, size_t size) {
  if (t == 0) {
    *buf = 0;
    return;
  }
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm);
}

utime_t text_to_time(const char* text) {
  if (!text || !*text) return 0;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  if (sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<utime_t>(mktime(&tm));
}

Param time_param(utime_t t, char* buf, size_t size) {
  if (t == 0) return Param::null();
  time_to_text(t, buf, size);
  return Param(static_cast<const char*>(buf));
}

uint64_t row_u64(const char* f) { return f ? strtoull(f, nullptr, 10) : 0; }
int64_t row_i64(const char* f) { return f ? strtoll(f, nullptr, 10) : 0; }

void row_str(char* dst, size_t size, const char* f) {
  if (!f) f = "";
  size_t n = strnlen(f, size - 1);
  memcpy(dst, f, n);
  dst[n] = 0;
}
