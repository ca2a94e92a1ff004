// PostgreSQL engine of the catalog, through libpq.
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cats/cats_private.h"

namespace {

// Rows buffered before a batch writes them with one COPY.
constexpr size_t kBatchRows = 10000;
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

// One field in COPY's text format.
void copy_field(std::string& out, const std::string& v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

void quiet_notices(void*, const char*) {}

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
    return exec_text("SET datestyle TO ISO; SET standard_conforming_strings TO on", nullptr,
                     nullptr, err) &&
           exec_text("CREATE TEMPORARY TABLE IF NOT EXISTS batch_file (FileId BIGINT, "
                     "FileIndex BIGINT, JobId INTEGER, Path TEXT, Name TEXT, LStat TEXT, "
                     "Digest TEXT, DigestType SMALLINT)",
                     nullptr, nullptr, err);
  }

  bool exec(const char* sql, const Param* params, int nparams, const HeaderFn* header,
            const RowFn* rows, int64_t* affected, std::string& err) override {
    std::string text = translate(sql);
    std::vector<std::string> nums(nparams);
    std::vector<const char*> values(nparams);
    for (int i = 0; i < nparams; i++) {
      if (params[i].kind == Param::Int) {
        nums[i] = std::to_string(params[i].i);
        values[i] = nums[i].c_str();
      } else {
        values[i] = params[i].kind == Param::Text ? params[i].s : nullptr;
      }
    }
    PGresult* res = PQexecParams(conn_, text.c_str(), nparams, nullptr, values.data(), nullptr,
                                 nullptr, 0);
    return take_result(res, header, rows, affected, err);
  }

  bool exec_text(const char* sql, const HeaderFn* header, const RowFn* rows, std::string& err) override {
    return take_result(PQexec(conn_, sql), header, rows, nullptr, err);
  }

  void escape(char* snew, const char* old, int len) override {
    int error = 0;
    PQescapeStringConn(conn_, snew, old, strnlen(old, len), &error);
    if (error) *snew = 0;  // invalid multibyte text: nothing rather than a broken literal
  }

  bool insert_file(FileRow& row, bool in_batch, std::string& err) override {
    if (next_id_ == block_end_) {
      int64_t start = 0;
      RowFn take = [&start](int, char** r) {
        start = r[0] ? strtoll(r[0], nullptr, 10) : 0;
        return 1;
      };
      if (!exec("SELECT nextval('File_FileId_blocks')", nullptr, 0, nullptr, &take, nullptr, err))
        return false;
      next_id_ = start;
      block_end_ = start + kIdBlock;
    }
    row.FileId = next_id_++;
    buffer_.push_back(row);
    if (!in_batch || buffer_.size() >= kBatchRows) return flush_files(err);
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

  bool has_buffered_files() const override { return !buffer_.empty(); }
  void discard_files() override { buffer_.clear(); }

  // Rows go to the connection's temporary table with COPY; the server then
  // adds missing paths and names and inserts the File rows, all in five round
  // trips for the whole buffer.
  bool flush_files(std::string& err) override {
    if (buffer_.empty()) return true;
    bool guarded = begin_guard(err);
    if (!guarded) {
      buffer_.clear();
      return false;
    }
    bool ok = copy_buffer(err) &&
              exec_text("INSERT INTO Path (Path) SELECT DISTINCT b.Path FROM batch_file b "
                        "WHERE NOT EXISTS (SELECT 1 FROM Path p WHERE p.Path=b.Path) "
                        "ON CONFLICT DO NOTHING",
                        nullptr, nullptr, err) &&
              exec_text("INSERT INTO Filename (Name) SELECT DISTINCT b.Name FROM batch_file b "
                        "WHERE NOT EXISTS (SELECT 1 FROM Filename f WHERE f.Name=b.Name) "
                        "ON CONFLICT DO NOTHING",
                        nullptr, nullptr, err);
    if (ok) {
      int64_t inserted = 0;
      ok = exec("INSERT INTO File (FileId,FileIndex,JobId,PathId,FilenameId,MarkId,LStat,Digest,"
                "DigestType) SELECT b.FileId,b.FileIndex,b.JobId,p.PathId,f.FilenameId,0,b.LStat,"
                "b.Digest,b.DigestType FROM batch_file b JOIN Path p ON p.Path=b.Path "
                "JOIN Filename f ON f.Name=b.Name",
                nullptr, 0, nullptr, nullptr, &inserted, err);
      if (ok && inserted != static_cast<int64_t>(buffer_.size())) {
        err = "File rows lost in batch: " + std::to_string(inserted) + " of " +
              std::to_string(buffer_.size()) + " inserted";
        ok = false;
      }
    }
    std::string err2;
    if (ok) ok = exec_text("TRUNCATE batch_file", nullptr, nullptr, err);
    end_guard(ok);
    if (!ok) exec_text("TRUNCATE batch_file", nullptr, nullptr, err2);
    buffer_.clear();
    return ok;
  }

  // Inside a transaction a statement runs under a savepoint, so that its
  // failure does not abort the rest of the transaction.
  bool begin_guard(std::string& err) override {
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
        int nt = PQntuples(res);
        for (int t = 0; t < nt; t++) {
          for (int i = 0; i < n; i++) row[i] = PQgetisnull(res, t, i) ? nullptr : PQgetvalue(res, t, i);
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

  bool copy_buffer(std::string& err) {
    PGresult* res = PQexec(conn_, "COPY batch_file (FileId,FileIndex,JobId,Path,Name,LStat,Digest,"
                                  "DigestType) FROM STDIN");
    if (!res || PQresultStatus(res) != PGRES_COPY_IN) {
      return take_result(res, nullptr, nullptr, nullptr, err) && false;
    }
    PQclear(res);
    std::string data;
    data.reserve(buffer_.size() * 128);
    for (const FileRow& r : buffer_) {
      data += std::to_string(r.FileId);
      data += '\t';
      data += std::to_string(r.FileIndex);
      data += '\t';
      data += std::to_string(r.JobId);
      data += '\t';
      copy_field(data, r.path);
      data += '\t';
      copy_field(data, r.name);
      data += '\t';
      copy_field(data, r.lstat);
      data += '\t';
      copy_field(data, r.digest);
      data += '\t';
      data += std::to_string(r.DigestType);
      data += '\n';
    }
    bool sent = PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) == 1;
    if (PQputCopyEnd(conn_, sent ? nullptr : "send failed") != 1) sent = false;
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

  PGconn* conn_ = nullptr;
  std::vector<FileRow> buffer_;
  int64_t next_id_ = 0;
  int64_t block_end_ = 0;
  bool guard_active_ = false;
};

}  // namespace

std::unique_ptr<Engine> make_postgresql_engine() { return std::make_unique<PgEngine>(); }
