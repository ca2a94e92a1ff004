// PostgreSQL engine of the catalog, through libpq.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cats/cats_private.h"

namespace {

// Rows buffered before a batch writes them with one COPY.
constexpr size_t kBatchRows = 20000;
// Ids cached per batch; a cache is cleared when it grows past this.
constexpr size_t kIdCacheLimit = 200000;
// Size of a block of File ids (the INCREMENT of File_FileId_blocks).
constexpr int64_t kIdBlock = 1024;

// "?" placeholders become "$1", "$2"... (quoted texts are left alone).
std::string translate(const char* sql) {
  std::string out;
  int n = 0;
  char quote = 0;
  for (const char* p = sql; *p; p++) {
    if (quote) {
      if (*p == quote) quote = 0;
      out += *p;
    } else if (*p == '\'' || *p == '"') {
      quote = *p;
      out += *p;
    } else if (*p == '?') {
      out += '$' + std::to_string(++n);
    } else {
      out += *p;
    }
  }
  return out;
}

// Fields of COPY's binary format: each is its length and its bytes, so
// values go in as they are, with nothing to escape; numbers go in network
// byte order with the width of their column.
void put_be(std::string& out, uint64_t v, int bytes) {
  char buf[8];
  for (int i = bytes - 1; i >= 0; i--) {
    buf[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out.append(buf, bytes);
}

void copy_tuple(std::string& out, int fields) { put_be(out, static_cast<uint64_t>(fields), 2); }

void copy_int(std::string& out, int64_t v, int bytes) {
  put_be(out, static_cast<uint64_t>(bytes), 4);
  put_be(out, static_cast<uint64_t>(v), bytes);
}

void copy_text(std::string& out, std::string_view v) {
  put_be(out, v.size(), 4);
  out.append(v.data(), v.size());
}

// Sends COPY data to the server in pieces of about this size, so that the
// server parses one piece while the next one is built.
constexpr size_t kCopyChunk = 1 << 20;

void quiet_notices(void*, const char*) {}

constexpr Oid kByteaOid = 17;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bytea value in the server's hex output form ("\x6162") into its bytes.
void decode_hex(const char* text, std::string& out) {
  out.clear();
  if (text[0] != '\\' || text[1] != 'x') {
    out = text;
    return;
  }
  for (const char* p = text + 2; p[0] && p[1]; p += 2) {
    int hi = hex_value(p[0]), lo = hex_value(p[1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
}

// The hex input form of bytea for a name, as an element of a bytea[] literal.
std::string hex_form(std::string_view v) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * v.size());
  for (unsigned char c : v) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class PgEngine final : public Engine {
 public:
  ~PgEngine() override {
    if (conn_) PQfinish(conn_);
  }

  Dialect dialect() const override { return Dialect::PostgreSQL; }

  bool connect(const ConnParams& cp, std::string& err) override {
    std::string port = cp.port > 0 ? std::to_string(cp.port) : std::string();
    const std::string& host = cp.address.empty() ? cp.socket : cp.address;
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* vals[] = {host.c_str(),
                          port.empty() ? nullptr : port.c_str(),
                          cp.db_name.c_str(),
                          cp.user.empty() ? nullptr : cp.user.c_str(),
                          cp.password.empty() ? nullptr : cp.password.c_str(),
                          "30",
                          nullptr};
    conn_ = PQconnectdbParams(keys, vals, 0);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      err = "Unable to connect to PostgreSQL server. Database=" + cp.db_name + " User=" + cp.user +
            " Host=" + host + ": " + (conn_ ? message(PQerrorMessage(conn_)) : "out of memory");
      return false;
    }
    PQsetNoticeProcessor(conn_, quiet_notices, nullptr);
    // Time texts must come back as "YYYY-MM-DD HH:MM:SS", whatever the server default.
    return exec_text("SET datestyle TO ISO; SET standard_conforming_strings TO on; SET bytea_output TO hex",
                     nullptr, nullptr, err);
  }

  bool exec(const char* sql, const Param* params, int nparams, const HeaderFn* header,
            const RowFn* rows, int64_t* affected, std::string& err) override {
    settle_copy();
    std::string text = translate(sql);
    std::vector<std::string> nums(nparams);
    std::vector<const char*> values(nparams);
    // Names go as bytea in binary form: their bytes exactly, never parsed.
    std::vector<Oid> types(nparams, 0);
    std::vector<int> lengths(nparams, 0), formats(nparams, 0);
    for (int i = 0; i < nparams; i++) {
      if (params[i].kind == Param::Int) {
        nums[i] = std::to_string(params[i].i);
        values[i] = nums[i].c_str();
      } else if (params[i].kind == Param::Bytes) {
        values[i] = params[i].s;
        types[i] = kByteaOid;
        lengths[i] = static_cast<int>(params[i].i);
        formats[i] = 1;
      } else {
        values[i] = params[i].kind == Param::Text ? params[i].s : nullptr;
      }
    }
    PGresult* res = PQexecParams(conn_, text.c_str(), nparams, types.data(), values.data(), lengths.data(),
                                 formats.data(), 0);
    return take_result(res, header, rows, affected, err);
  }

  // Every statement of the text gives its rows, as on the other engine; the
  // first failure ends the text.
  bool exec_text(const char* sql, const HeaderFn* header, const RowFn* rows, std::string& err) override {
    settle_copy();
    if (!PQsendQuery(conn_, sql)) {
      err = message(PQerrorMessage(conn_));
      return false;
    }
    bool ok = true;
    while (PGresult* res = PQgetResult(conn_)) {
      if (ok) {
        ok = take_result(res, header, rows, nullptr, err);
      } else {
        PQclear(res);
      }
    }
    return ok;
  }

  void escape(char* snew, const char* old, int len) override {
    int error = 0;
    PQescapeStringConn(conn_, snew, old, strnlen(old, len), &error);
    if (error) {
      // Text that is not valid in the connection's encoding: quote it the
      // standard way, so that the server refuses the statement with its own
      // message instead of the value being changed silently.
      standard_escape(snew, old, len);
    }
  }

  bool insert_file(FileRow& row, bool in_batch, std::string& err) override {
    // COPY's binary format carries numbers at their column's width.
    if (row.JobId > INT32_MAX || row.DigestType < INT16_MIN || row.DigestType > INT16_MAX) {
      err = "File record out of range: JobId " + std::to_string(row.JobId) + ", DigestType " +
            std::to_string(row.DigestType);
      return false;
    }
    if (next_id_ == block_end_) {
      if (blocks_.empty() && !take_blocks(1, err)) return false;
      next_id_ = blocks_.back();
      block_end_ = next_id_ + kIdBlock;
      blocks_.pop_back();
    }
    row.FileId = next_id_++;
    // The caller keeps only the id: the texts move into the buffer.
    buffer_.push_back(std::move(row));
    if (!in_batch) return flush(false, err);
    if (buffer_.size() >= kBatchRows) return flush(true, err);
    return true;
  }

  bool set_buffered_digest(FileId_t id, const char* digest, int type) override {
    for (auto it = buffer_.rbegin(); it != buffer_.rend(); ++it) {
      if (it->FileId == id) {
        it->digest = digest ? digest : "";
        it->DigestType = type;
        return true;
      }
    }
    return false;
  }

  bool has_buffered_files() const override {
    return !buffer_.empty() || copy_pending_ || !copy_error_.empty();
  }

  // Buffered rows go away, and with them the cached ids, which may name
  // rows of a transaction that was rolled back.
  void discard_files() override {
    settle_copy();
    copy_error_.clear();
    buffer_.clear();
    paths_.clear();
    names_.clear();
  }

  bool flush_files(std::string& err) override { return flush(false, err); }

  // A batch has a connection of its own and no transaction: each COPY
  // commits by itself, so that the new names it adds are never held
  // uncommitted (other batches adding the same names would wait for them)
  // while the job sends nothing, and a refused COPY loses only its own rows.
  const char* begin_text() const override { return nullptr; }

  bool connection_ok() const override { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

  // Inside a transaction a statement runs under a savepoint, so that its
  // failure does not abort the rest of the transaction.
  bool begin_guard(std::string& err) override {
    settle_copy();
    guard_active_ = PQtransactionStatus(conn_) == PQTRANS_INTRANS;
    if (!guard_active_) return true;
    return exec_text("SAVEPOINT cats_stmt", nullptr, nullptr, err);
  }

  void end_guard(bool ok) override {
    if (!guard_active_) return;
    guard_active_ = false;
    std::string ignored;
    exec_text(ok ? "RELEASE SAVEPOINT cats_stmt" : "ROLLBACK TO SAVEPOINT cats_stmt", nullptr,
              nullptr, ignored);
  }

 private:
  // Ids of paths and names the connection has not seen are fetched for the
  // whole buffer at once (inserting the new ones); then one COPY writes the
  // File rows. A few round trips and two COPYs for up to kBatchRows files.
  // With `defer` inside a batch, the COPY's result is read only when the
  // connection is next used (settle_copy), so that the server writes the
  // rows while the next ones are buffered; a failure of that COPY is
  // reported by the next flush. A failure of an earlier COPY is reported
  // after the rows of this buffer are written.
  bool flush(bool defer, std::string& err) {
    // What the buffer needs is worked out while a deferred COPY may still run.
    Wanted paths, names;
    if (!buffer_.empty()) {
      find_wanted(paths_, &FileRow::path, paths);
      find_wanted(names_, &FileRow::name, names);
    }
    std::string earlier;
    settle_copy();
    if (!copy_error_.empty() && !buffer_.empty()) {
      // That COPY failed and took the cached ids with it.
      find_wanted(paths_, &FileRow::path, paths);
      find_wanted(names_, &FileRow::name, names);
    }
    const bool earlier_ok = copy_error_.empty();
    if (!earlier_ok) earlier.swap(copy_error_);
    bool ok = true;
    if (!buffer_.empty()) {
      if (!begin_guard(err)) {
        discard_files();
        return false;
      }
      // The next buffer's File ids are taken before the COPY holds the connection.
      const size_t blocks = defer ? kBatchRows / kIdBlock + 1 : 0;
      ok = resolve(paths_, paths, "Path", "PathId", "Path", err) &&
           resolve(names_, names, "Filename", "FilenameId", "Name", err) &&
           (blocks_.size() >= blocks || take_blocks(blocks - blocks_.size(), err)) && copy_buffer(defer, err);
      if (ok && copy_pending_) {
        buffer_.clear();
      } else {
        end_guard(ok);
        if (ok) {
          buffer_.clear();
        } else {
          discard_files();
        }
      }
    }
    if (!earlier_ok) err = earlier;
    return ok && earlier_ok;
  }

  // Reads the result of a COPY sent by a deferred flush and ends its guard;
  // a failure drops the cached ids and waits in copy_error_.
  void settle_copy() {
    if (!copy_pending_) return;
    copy_pending_ = false;
    std::string err;
    bool ok = copy_result(true, err);
    end_guard(ok);
    if (!ok) {
      copy_error_ = err;
      paths_.clear();
      names_.clear();
    }
  }

  // Queues `n` more blocks of File ids.
  bool take_blocks(size_t n, std::string& err) {
    RowFn take = [this](int, char** r) {
      blocks_.push_back(r[0] ? strtoll(r[0], nullptr, 10) : 0);
      return 0;
    };
    Param p[] = {Param(static_cast<int64_t>(n))};
    if (!exec("SELECT nextval('File_FileId_blocks') FROM generate_series(1,?::integer)", p, 1, nullptr, &take,
              nullptr, err))
      return false;
    // Used from the back: the lowest first, so that the File index grows at its end.
    std::sort(blocks_.begin(), blocks_.end(), std::greater<int64_t>());
    return true;
  }

  static std::string message(const char* m) {
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  bool take_result(PGresult* res, const HeaderFn* header, const RowFn* rows, int64_t* affected,
                   std::string& err) {
    if (!res) {
      err = message(PQerrorMessage(conn_));
      return false;
    }
    ExecStatusType st = PQresultStatus(res);
    bool ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY;
    if (!ok) {
      err = message(PQresultErrorMessage(res));
      if (err.empty()) err = PQresStatus(st);
    } else if (st == PGRES_TUPLES_OK) {
      int n = PQnfields(res);
      if (header) {
        std::vector<const char*> names(n);
        for (int i = 0; i < n; i++) names[i] = PQfname(res, i);
        (*header)(n, names.data());
      }
      if (rows) {
        std::vector<char*> row(n > 0 ? n : 1);
        // Names (bytea) come as hex text: the row handler gets their bytes.
        std::vector<bool> bytea(n > 0 ? n : 1);
        for (int i = 0; i < n; i++) bytea[i] = PQftype(res, i) == kByteaOid;
        std::vector<std::string> decoded(n > 0 ? n : 1);
        int nt = PQntuples(res);
        for (int t = 0; t < nt; t++) {
          for (int i = 0; i < n; i++) {
            if (PQgetisnull(res, t, i)) {
              row[i] = nullptr;
            } else if (bytea[i]) {
              decode_hex(PQgetvalue(res, t, i), decoded[i]);
              row[i] = decoded[i].data();
            } else {
              row[i] = PQgetvalue(res, t, i);
            }
          }
          if ((*rows)(n, row.data()) != 0) break;
        }
      }
    }
    if (ok && affected) {
      const char* c = PQcmdTuples(res);
      *affected = c && *c ? strtoll(c, nullptr, 10) : 0;
    }
    PQclear(res);
    return ok;
  }

  // Values of one field of the buffer that are not in the cache, and their
  // array literal.
  struct Wanted {
    std::unordered_set<std::string_view> values;
    std::string list;
  };

  void find_wanted(std::unordered_map<std::string, int64_t>& cache, std::string FileRow::*field, Wanted& w) {
    if (cache.size() > kIdCacheLimit) cache.clear();
    w.values.clear();
    const std::string* prev = nullptr;
    for (const FileRow& r : buffer_) {
      const std::string& v = r.*field;
      if (prev && *prev == v) continue;
      prev = &v;
      if (!cache.count(v)) w.values.insert(v);
    }
    w.list = w.values.empty() ? std::string() : array_literal(w.values);
  }

  // Finds (or inserts) the id of every value in `w` (see find_wanted). New values get ids from the table's sequence and go
  // in with one COPY.
  bool resolve(std::unordered_map<std::string, int64_t>& cache, Wanted& w, const char* table, const char* id_col,
               const char* col, std::string& err) {
    std::unordered_set<std::string_view>& wanted = w.values;
    if (wanted.empty()) return true;
    RowFn take = [&](int, char** row) {
      if (row[0] && row[1]) {
        cache[row[1]] = strtoll(row[0], nullptr, 10);
        wanted.erase(row[1]);
      }
      return 0;
    };
    std::string col_list = std::string(id_col) + "," + col;
    std::string select = "SELECT " + col_list + " FROM " + table + " WHERE " + col + "=ANY(?::bytea[])";
    Param p[] = {Param(w.list)};
    if (!exec(select.c_str(), p, 1, nullptr, &take, nullptr, err)) return false;
    if (wanted.empty()) return true;
    // A COPY of the new values with ids taken beforehand checks no conflicts
    // and sends no rows back; it fails only when another connection adds one
    // of them meanwhile, and then the checking form runs instead.
    // Ids follow the values' order, so that the indexes on them grow at
    // their ends as the rows go in.
    std::vector<std::string_view> fresh(wanted.begin(), wanted.end());
    std::sort(fresh.begin(), fresh.end());
    std::vector<int64_t> ids;
    ids.reserve(fresh.size());
    RowFn take_id = [&ids](int, char** row) {
      ids.push_back(row[0] ? strtoll(row[0], nullptr, 10) : 0);
      return 0;
    };
    // The sequence's name folds the table's and the column's to lower case.
    std::string seq = std::string(table) + "_" + id_col + "_seq";
    std::transform(seq.begin(), seq.end(), seq.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string next = "SELECT nextval('" + seq + "') FROM generate_series(1,?::integer)";
    Param n[] = {Param(static_cast<int64_t>(fresh.size()))};
    if (!exec(next.c_str(), n, 1, nullptr, &take_id, nullptr, err)) return false;
    if (ids.size() != fresh.size()) {
      err = std::string("Could not take ") + std::to_string(fresh.size()) + " new " + table + " ids";
      return false;
    }
    const bool nested = PQtransactionStatus(conn_) == PQTRANS_INTRANS;
    if (nested && !exec_text("SAVEPOINT cats_new_ids", nullptr, nullptr, err)) return false;
    std::string data;
    std::string copy = std::string("COPY ") + table + " (" + col_list + ") FROM STDIN (FORMAT binary)";
    std::string ignored;
    bool copied = copy_rows(copy.c_str(), data, fresh.size(),
                            [&](std::string& out, size_t i) {
                              copy_tuple(out, 2);
                              copy_int(out, ids[i], 4);
                              copy_text(out, fresh[i]);
                            },
                            false, ignored);
    if (copied) {
      if (nested && !exec_text("RELEASE SAVEPOINT cats_new_ids", nullptr, nullptr, err)) return false;
      for (size_t i = 0; i < fresh.size(); i++) cache.emplace(std::string(fresh[i]), ids[i]);
      return true;
    }
    if (nested && !exec_text("ROLLBACK TO SAVEPOINT cats_new_ids", nullptr, nullptr, err)) return false;
    std::string list = array_literal(wanted);
    Param q[] = {Param(list)};
    std::string checked = std::string("INSERT INTO ") + table + " (" + col + ") SELECT unnest(?::bytea[]) " +
                          "ON CONFLICT DO NOTHING RETURNING " + col_list;
    if (!exec(checked.c_str(), q, 1, nullptr, &take, nullptr, err)) return false;
    if (!wanted.empty()) {
      list = array_literal(wanted);
      Param r[] = {Param(list)};
      if (!exec(select.c_str(), r, 1, nullptr, &take, nullptr, err)) return false;
    }
    if (!wanted.empty()) {
      err = std::string("Could not find or add ") + std::to_string(wanted.size()) + " " + table + " rows";
      return false;
    }
    return true;
  }

  // A bytea[] literal: every element in hex form, quoted (its backslash
  // escaped), so that any bytes go in as they are. Sorted, so that the
  // server walks its index in order.
  static std::string array_literal(const std::unordered_set<std::string_view>& values) {
    std::vector<std::string_view> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out = "{";
    for (std::string_view v : sorted) {
      if (out.size() > 1) out += ',';
      out += "\"\\";
      out += hex_form(v);
      out += '"';
    }
    out += '}';
    return out;
  }

  // Runs `copy` (a COPY ... FROM STDIN) with `count` rows, each written by
  // `row(out, i)`; the text goes out in pieces while it is built.
  template <class RowWriter>
  bool copy_rows(const char* copy, std::string& data, size_t count, const RowWriter& row, bool defer,
                 std::string& err) {
    PGresult* res = PQexec(conn_, copy);
    if (!res || PQresultStatus(res) != PGRES_COPY_IN) {
      return take_result(res, nullptr, nullptr, nullptr, err) && false;
    }
    PQclear(res);
    data.clear();
    data.reserve(kCopyChunk + 4096);
    // The binary format's signature, flags and header extension length.
    data.append("PGCOPY\n\377\r\n\0", 11);
    put_be(data, 0, 4);
    put_be(data, 0, 4);
    bool sent = true;
    for (size_t i = 0; i < count && sent; i++) {
      row(data, i);
      if (data.size() >= kCopyChunk) {
        sent = PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) == 1;
        data.clear();
      }
    }
    put_be(data, 0xffff, 2);  // end of the rows
    if (sent) sent = PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) == 1;
    if (PQputCopyEnd(conn_, sent ? nullptr : "send failed") != 1) sent = false;
    if (sent && defer) {
      copy_pending_ = true;
      return true;
    }
    return copy_result(sent, err);
  }

  // Reads the results that end a COPY whose data went out (`sent`) or not.
  bool copy_result(bool sent, std::string& err) {
    PGresult* res;
    bool ok = true;
    while ((res = PQgetResult(conn_)) != nullptr) {
      if (PQresultStatus(res) != PGRES_COMMAND_OK) {
        if (ok) err = message(PQresultErrorMessage(res));
        ok = false;
      }
      PQclear(res);
    }
    if (!sent && ok) {
      err = message(PQerrorMessage(conn_));
      ok = false;
    }
    return ok;
  }

  bool copy_buffer(bool defer, std::string& err) {
    const std::string* prev_path = nullptr;
    int64_t path_id = 0;
    std::string data;
    return copy_rows("COPY File (FileId,FileIndex,JobId,PathId,FilenameId,MarkId,LStat,Digest,DigestType) FROM STDIN (FORMAT binary)",
                     data, buffer_.size(),
                     [&](std::string& out, size_t i) {
                       const FileRow& r = buffer_[i];
                       // Rows of one directory come together: its id is looked up once.
                       if (!prev_path || *prev_path != r.path) {
                         prev_path = &r.path;
                         path_id = paths_.at(r.path);
                       }
                       copy_tuple(out, 9);
                       copy_int(out, r.FileId, 8);
                       copy_int(out, r.FileIndex, 8);
                       copy_int(out, r.JobId, 4);
                       copy_int(out, path_id, 4);
                       copy_int(out, names_.at(r.name), 4);
                       copy_int(out, 0, 4);
                       copy_text(out, r.lstat);
                       copy_text(out, r.digest);
                       copy_int(out, r.DigestType, 2);
                     },
                     defer, err);
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, int64_t> paths_;  // ids of paths seen in this batch
  std::unordered_map<std::string, int64_t> names_;  // ids of file names seen in this batch
  std::vector<FileRow> buffer_;
  std::vector<int64_t> blocks_;  // first ids of File id blocks taken and not used yet
  bool copy_pending_ = false;    // a deferred COPY's result is unread
  std::string copy_error_;       // the failure of a deferred COPY, not reported yet
  int64_t next_id_ = 0;
  int64_t block_end_ = 0;
  bool guard_active_ = false;
};

}  // namespace

std::unique_ptr<Engine> make_postgresql_engine() { return std::make_unique<PgEngine>(); }
