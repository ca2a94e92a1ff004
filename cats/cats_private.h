// Inside of the catalog library: the handle, the engine interface and helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cats/cats.h"

// SQL dialect of an engine; the schema and a few statements differ by it.
enum class Dialect { SQLite, PostgreSQL };

// One bound parameter of a statement: null, a 64-bit integer or a text. A text
// points into the caller's storage, which must live for the statement's run.
// A `Bytes` parameter is a file or folder name compared with a name column:
// its `i` bytes go to the engine exactly as they are.
struct Param {
  enum Kind { Null, Int, Text, Bytes } kind;
  int64_t i;
  const char* s;

  Param() : kind(Null), i(0), s(nullptr) {}
  // One constructor per integer type, whatever the fixed-width names alias.
  Param(int v) : kind(Int), i(v), s(nullptr) {}
  Param(unsigned v) : kind(Int), i(v), s(nullptr) {}
  Param(long v) : kind(Int), i(v), s(nullptr) {}
  Param(unsigned long v) : kind(Int), i(static_cast<int64_t>(v)), s(nullptr) {}
  Param(long long v) : kind(Int), i(v), s(nullptr) {}
  Param(unsigned long long v) : kind(Int), i(static_cast<int64_t>(v)), s(nullptr) {}
  Param(const char* v) : kind(v ? Text : Null), i(0), s(v) {}
  Param(const std::string& v) : kind(Text), i(0), s(v.c_str()) {}
  static Param null() { return Param(); }
  static Param bytes(const std::string& v) {
    Param p(v);
    p.kind = Bytes;
    p.i = static_cast<int64_t>(v.size());
    return p;
  }
};

// Column names of a result, then its rows; a row callback returns non-zero to
// stop taking rows.
using HeaderFn = std::function<void(int ncols, const char* const* names)>;
using RowFn = std::function<int(int ncols, char** row)>;

// Connection parameters given to db_init_database.
struct ConnParams {
  std::string db_name, user, password, address, socket, working_directory;
  int port = 0;
};

// One file row buffered by a batch (PostgreSQL writes buffered rows with COPY).
struct FileRow {
  FileId_t FileId;
  uint32_t FileIndex;
  uint32_t JobId;
  std::string path, name, lstat, digest;
  int32_t DigestType;
};

// A database engine. Statements use "?" placeholders; the engine translates
// them as it needs. Failures return false and leave the engine's text in err.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Dialect dialect() const = 0;
  virtual bool connect(const ConnParams& cp, std::string& err) = 0;
  // Runs one statement with parameters. `affected` (may be null) receives the
  // number of rows changed.
  virtual bool exec(const char* sql, const Param* params, int nparams, const HeaderFn* header,
                    const RowFn* rows, int64_t* affected, std::string& err) = 0;
  // Runs a text of one or more statements without parameters, as typed.
  virtual bool exec_text(const char* sql, const HeaderFn* header, const RowFn* rows,
                         std::string& err) = 0;
  virtual void escape(char* snew, const char* old, int len) = 0;
  // The statement that opens a batch; null when a batch has no transaction
  // (each of its writes commits by itself).
  virtual const char* begin_text() const { return "BEGIN"; }
  // Attribute inserts: an engine inserts one row at once or buffers it; it
  // sets row.FileId and may take the texts of `row`.
  virtual bool insert_file(FileRow& row, bool in_batch, std::string& err) = 0;
  // Sets the digest of a buffered row; false when the row is not buffered.
  virtual bool set_buffered_digest(FileId_t id, const char* digest, int type) = 0;
  // Writes buffered rows (nothing when none).
  virtual bool flush_files(std::string& err) = 0;
  virtual bool has_buffered_files() const = 0;
  // Drops buffered rows after a failed batch.
  virtual void discard_files() = 0;
  // Statement wrappers that keep an open transaction usable when one
  // statement fails (PostgreSQL aborts the whole transaction otherwise).
  virtual bool begin_guard(std::string& err) { return true; }
  virtual void end_guard(bool ok) {}
  // False once the connection to the server is lost.
  virtual bool connection_ok() const { return true; }
};

std::unique_ptr<Engine> make_sqlite_engine();
std::unique_ptr<Engine> make_postgresql_engine();

struct B_DB;

// One job's attribute batch on a handle. On PostgreSQL the batch has a
// connection of its own (`own`), so that its buffered rows, its COPYs and its
// transaction are the job's alone. On SQLite the rows go straight in through
// the handle's connection, inside the handle's batch transaction; that
// transaction is committed before any other statement runs on the handle.
struct JobBatch {
  B_DB* own = nullptr;       // the batch's own handle (PostgreSQL), owned
  uint64_t generation = 0;   // SQLite: the handle's transaction that holds rows of this batch
  bool lost = false;         // SQLite: rows of the batch were lost by a commit no call of the job made
  std::string error;         // why
};

struct B_DB {
  ConnParams cp;
  bool use_postgresql = false;
  bool mult_db_connections = false;
  int ref_count = 1;                  // guarded by the registry's mutex
  bool connected = false;
  std::unique_ptr<Engine> engine;
  std::recursive_mutex mutex;         // held by every call: one statement at a time on the connection
  // db_lock: one per catalog, shared by all its handles, so that work of
  // several statements excludes the same work on other connections too.
  std::shared_ptr<std::recursive_mutex> work_lock;
  std::string errmsg;                 // text of the last failure
  bool in_transaction = false;        // a batch is open
  int64_t batch_rows = 0;             // attribute rows in the open batch
  int64_t batch_started = 0;          // when the open batch began (seconds)
  uint64_t tx_generation = 0;         // counts the batch transactions begun
  bool batch_only = false;            // the own handle of one job's batch: every statement is the batch's
  bool batch_statement = false;       // an attribute call runs: its statements join the open batch
  bool in_atomic = false;             // a run_atomic transaction is open
  std::map<JCR*, JobBatch> batches;   // open batches by job; guarded by mutex
};

// Holds the handle's lock for the life of the object.
class DbLock {
 public:
  explicit DbLock(B_DB* mdb) : mdb_(mdb) { mdb_->mutex.lock(); }
  ~DbLock() { mdb_->mutex.unlock(); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  B_DB* mdb_;
};

// Runs one statement on the handle: buffered attribute rows are written first;
// inside a batch the statement is guarded so that its failure leaves the batch
// intact. Sets mdb->errmsg on failure.
bool run(B_DB* mdb, const char* sql, const std::vector<Param>& params, const RowFn* rows = nullptr,
         int64_t* affected = nullptr, const HeaderFn* header = nullptr);

// Runs a text as typed (no parameters), with the same care as run().
bool run_text(B_DB* mdb, const char* sql, const HeaderFn* header, const RowFn* rows);

// Runs a statement that must yield at most one row; `found` tells whether it did.
bool run_one(B_DB* mdb, const char* sql, const std::vector<Param>& params,
             const std::function<void(char** row)>& take, bool* found);

// A get keyed by id (when non-zero) or name: runs the matching statement
// (one "?" each) and gives the row to `take`. False, with "<kind> ... not
// found" as the reason, when there is no row or neither key is set.
bool get_by_id_or_name(B_DB* mdb, const char* kind, const char* by_id, uint32_t id, const char* by_name,
                       const char* name, const std::function<void(char** row)>& take);

// Inserts a row and returns the new id through "RETURNING <idcol>".
bool run_insert(B_DB* mdb, const char* sql, const std::vector<Param>& params, int64_t* id);

// SQL's own escaping for a text between single quotes: quotes are doubled
// (both engines run with standard-conforming strings). `snew` holds 2 * len + 1.
void standard_escape(char* snew, const char* old, int len);

// Sets the handle's error text; returns false for convenience.
bool set_error(B_DB* mdb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Time texts in the catalog's form, "YYYY-MM-DD HH:MM:SS" local time; 0 is
// kept as SQL NULL.
void time_to_text(utime_t t, char* buf, size_t size);
utime_t text_to_time(const char* text);
// A parameter for a time: null for 0, else its text in `buf`.
Param time_param(utime_t t, char* buf, size_t size);

// Field helpers for rows (null fields read as 0 or "").
uint64_t row_u64(const char* f);
int64_t row_i64(const char* f);
void row_str(char* dst, size_t size, const char* f);

// Schema statements of the dialect; the version they create.
const std::vector<std::string>& schema_statements(Dialect d);
constexpr int CATS_SCHEMA_VERSION = 1;
// The schema's spelling of a column name (PostgreSQL folds names to lower case).
const char* column_display_name(const char* name);

// Ends an open batch (flush and commit); used by db_end_transaction and close.
// A failed commit marks every job batch whose rows it held.
bool end_batch(B_DB* mdb);

// Ends the job's batch on the handle (the pending record is created first
// when not null) and forgets it; closes its own connection. Caller holds no
// lock of the handle. False with the reason in mdb->errmsg.
bool finish_job_batch(JCR* jcr, B_DB* mdb, ATTR_DBR* pending);

// Runs `body` (statements through run()) as one transaction of its own on
// the handle: all of them are committed, or none. An open attribute batch is
// committed first. Caller holds the handle's lock.
bool run_atomic(B_DB* mdb, const std::function<bool()>& body);
