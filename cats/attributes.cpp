// Batches of a job's file attribute inserts, digests and file look-ups.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cats/cats_private.h"

namespace {

// A batch is committed and reopened after this many rows or seconds, so that
// one long backup never holds other writers of the catalog off for long.
constexpr int64_t kBatchMaxRows = 200000;
constexpr int64_t kBatchMaxSeconds = 10;

bool begin_batch(B_DB* mdb) {
  std::string err;
  const char* begin = mdb->engine->begin_text();
  if (begin && !mdb->engine->exec_text(begin, nullptr, nullptr, err)) {
    mdb->errmsg = err;
    return false;
  }
  mdb->in_transaction = true;
  mdb->tx_generation++;
  mdb->batch_rows = 0;
  mdb->batch_started = time(nullptr);
  return true;
}

bool batch_is_old(const B_DB* mdb) {
  return mdb->batch_rows >= kBatchMaxRows || time(nullptr) - mdb->batch_started >= kBatchMaxSeconds;
}

// Splits "dir/name" after the last "/"; a directory entry ("dir/") has an empty name.
void split_path(const char* fname, std::string& path, std::string& name) {
  const char* slash = strrchr(fname, '/');
  if (!slash) {
    path.clear();
    name = fname;
  } else {
    path.assign(fname, slash + 1 - fname);
    name = slash + 1;
  }
}

// Marks the statements of an attribute call as the batch's own.
class BatchStatements {
 public:
  explicit BatchStatements(B_DB* mdb) : mdb_(mdb), was_(mdb->batch_statement) { mdb_->batch_statement = true; }
  ~BatchStatements() { mdb_->batch_statement = was_; }
  BatchStatements(const BatchStatements&) = delete;
  BatchStatements& operator=(const BatchStatements&) = delete;

 private:
  B_DB* mdb_;
  bool was_;
};

const char* not_open = "Catalog database \"%s\" is not open";

// A new connection of the handle's PostgreSQL catalog for one job's batch.
B_DB* open_batch_handle(B_DB* mdb, std::string& err) {
  auto own = std::make_unique<B_DB>();
  own->cp = mdb->cp;
  own->use_postgresql = mdb->use_postgresql;
  own->mult_db_connections = true;
  own->batch_only = true;
  own->work_lock = mdb->work_lock;
  own->engine = make_postgresql_engine();
  if (!own->engine->connect(own->cp, err)) return nullptr;
  own->connected = true;
  return own.release();
}

// Ends the batch of an own handle and frees it; false with the reason in `err`.
bool close_batch_handle(B_DB* own, std::string& err) {
  bool ok;
  {
    DbLock l(own);
    ok = end_batch(own);
    if (!ok) err = own->errmsg;
  }
  delete own;
  return ok;
}

// Inserts one file's rows on `h`. `shared_batch` is the job's batch kept in
// the transaction of `h` (SQLite), or null. Caller holds h's lock.
bool insert_row(B_DB* h, ATTR_DBR* ar, JobBatch* shared_batch) {
  if (!h->engine) return set_error(h, not_open, h->cp.db_name.c_str());
  if (!ar->fname || !*ar->fname) return set_error(h, "Attribute record without a file name");
  // A row of no batch never joins another job's open transaction.
  if (!shared_batch && !h->batch_only && h->in_transaction) end_batch(h);
  if (shared_batch && !h->in_transaction && !begin_batch(h)) return false;
  BatchStatements batch(h);
  FileRow row;
  split_path(ar->fname, row.path, row.name);
  row.FileId = 0;
  row.FileIndex = ar->FileIndex;
  row.JobId = ar->JobId;
  row.lstat = ar->attr ? ar->attr : "";
  row.digest = ar->Digest;
  row.DigestType = ar->DigestType;
  std::string err;
  const bool in_batch = h->in_transaction && (shared_batch || h->batch_only);
  if (!h->engine->insert_file(row, in_batch, err)) {
    h->errmsg = err;
    return false;
  }
  ar->FileId = row.FileId;
  if (shared_batch) shared_batch->generation = h->tx_generation;
  // Outside a batch nothing guards cached ids against other connections.
  if (!in_batch) h->engine->discard_files();
  if (in_batch && ++h->batch_rows % 1024 == 0 && batch_is_old(h)) {
    if (!end_batch(h)) return false;
    // A shared transaction opens again with the next row; an own one at once.
    if (h->batch_only && !begin_batch(h)) return false;
  }
  return true;
}

// The result of work on a job's own handle, told through the shared handle.
bool report_own(B_DB* mdb, bool ok, const std::string& err) {
  if (ok) return true;
  DbLock l(mdb);
  mdb->errmsg = err;
  return false;
}

}  // namespace

bool end_batch(B_DB* mdb) {
  if (!mdb->in_transaction) return true;
  std::string err, err2;
  Engine& e = *mdb->engine;
  bool ok = !e.has_buffered_files() || e.flush_files(err);
  mdb->in_transaction = false;
  // Rows written before a failed flush are still worth keeping.
  if (e.begin_text() && !e.exec_text("COMMIT", nullptr, nullptr, ok ? err : err2)) {
    e.exec_text("ROLLBACK", nullptr, nullptr, err2);
    ok = false;
    // Every job with rows in this transaction lost them.
    for (auto& [job, b] : mdb->batches) {
      if (!b.own && b.generation == mdb->tx_generation && !b.lost) {
        b.lost = true;
        b.error = "Attribute batch commit failed: " + err;
      }
    }
  }
  // Ids cached during the batch are forgotten: rows may be deleted or rolled
  // back once the batch is over.
  e.discard_files();
  if (!ok) mdb->errmsg = err;
  return ok;
}

bool db_start_transaction(JCR* jcr, B_DB* mdb) {
  B_DB* own = nullptr;
  {
    DbLock l(mdb);
    if (!mdb->engine) return set_error(mdb, not_open, mdb->cp.db_name.c_str());
    auto it = mdb->batches.find(jcr);
    if (it != mdb->batches.end()) {
      own = it->second.own;
    } else if (!mdb->use_postgresql) {
      mdb->batches[jcr];
    }
    if (!mdb->use_postgresql) {
      // The handle's transaction opens with the first row; a long one is
      // committed here so that it never holds other writers off for long.
      if (mdb->in_transaction && batch_is_old(mdb)) end_batch(mdb);
      return true;
    }
  }
  std::string err;
  if (!own) {
    // Connecting takes a while: the shared handle is not held meanwhile.
    own = open_batch_handle(mdb, err);
    if (!own) {
      DbLock l(mdb);
      return set_error(mdb, "Cannot open a catalog connection for the job's attributes: %s", err.c_str());
    }
    DbLock l(mdb);
    mdb->batches[jcr].own = own;
  }
  bool ok = true;
  {
    DbLock l(own);
    if (own->in_transaction && batch_is_old(own)) ok = end_batch(own);
    if (ok && !own->in_transaction) ok = begin_batch(own);
    if (!ok) err = own->errmsg;
  }
  return report_own(mdb, ok, err);
}

bool finish_job_batch(JCR* jcr, B_DB* mdb, ATTR_DBR* pending) {
  JobBatch b;
  std::string err;
  bool ok = true;
  {
    DbLock l(mdb);
    auto it = mdb->batches.find(jcr);
    if (it == mdb->batches.end()) {
      if (pending && !db_create_file_attributes_record(jcr, mdb, pending)) return false;
      return true;
    }
    b = it->second;
    if (!b.own) {
      // SQLite: the last record joins the handle's transaction, which is
      // then committed with whatever other jobs' rows it holds.
      if (pending) {
        ok = insert_row(mdb, pending, &it->second);
        if (!ok) err = mdb->errmsg;
      }
      if (!end_batch(mdb) && ok) {
        ok = false;
        err = mdb->errmsg;
      }
      b = it->second;
      mdb->batches.erase(it);
      if (b.lost) {
        ok = false;
        err = b.error;
      }
      if (!ok) mdb->errmsg = err;
      return ok;
    }
    mdb->batches.erase(it);
  }
  if (ok && pending) {
    DbLock l(b.own);
    ok = insert_row(b.own, pending, nullptr);
    if (!ok) err = b.own->errmsg;
  }
  std::string close_err;
  if (!close_batch_handle(b.own, close_err) && ok) {
    ok = false;
    err = close_err;
  }
  return report_own(mdb, ok, err);
}

bool db_end_transaction(JCR* jcr, B_DB* mdb, ATTR_DBR* pending) {
  if (!mdb) return true;
  {
    DbLock l(mdb);
    if (!mdb->engine) {
      if (pending) return set_error(mdb, not_open, mdb->cp.db_name.c_str());
      return true;
    }
  }
  return finish_job_batch(jcr, mdb, pending);
}

bool db_batch_usable(JCR* jcr, B_DB* mdb) {
  B_DB* own;
  {
    DbLock l(mdb);
    if (!mdb->engine || !mdb->engine->connection_ok()) return false;
    auto it = mdb->batches.find(jcr);
    if (it == mdb->batches.end() || !it->second.own) return true;
    own = it->second.own;
  }
  // A handle's lock is never taken while another one is held.
  DbLock l(own);
  return own->engine->connection_ok();
}

bool db_create_file_attributes_record(JCR* jcr, B_DB* mdb, ATTR_DBR* ar) {
  B_DB* own;
  {
    DbLock l(mdb);
    if (!mdb->engine) return set_error(mdb, not_open, mdb->cp.db_name.c_str());
    auto it = mdb->batches.find(jcr);
    if (it == mdb->batches.end()) return insert_row(mdb, ar, nullptr);
    if (!it->second.own) return insert_row(mdb, ar, &it->second);
    own = it->second.own;
  }
  // Only this job uses its own handle: the shared one is free meanwhile.
  std::string err;
  bool ok;
  {
    DbLock l(own);
    ok = insert_row(own, ar, nullptr);
    if (!ok) err = own->errmsg;
  }
  return report_own(mdb, ok, err);
}

namespace {

bool add_digest(B_DB* h, FileId_t FileId, const char* digest, int type) {
  if (!h->engine) return set_error(h, not_open, h->cp.db_name.c_str());
  if (h->engine->set_buffered_digest(FileId, digest, type)) return true;
  BatchStatements batch(h);
  int64_t changed = 0;
  if (!run(h, "UPDATE File SET Digest=?,DigestType=? WHERE FileId=?", {digest, type, FileId}, nullptr, &changed))
    return false;
  if (changed != 1) return set_error(h, "File record %lld not found", static_cast<long long>(FileId));
  return true;
}

}  // namespace

bool db_add_digest_to_file_record(JCR* jcr, B_DB* mdb, FileId_t FileId, const char* digest, int type) {
  if (!digest) digest = "";
  B_DB* own;
  {
    DbLock l(mdb);
    auto it = mdb->batches.find(jcr);
    if (it == mdb->batches.end()) return add_digest(mdb, FileId, digest, type);
    if (!it->second.own) return add_digest(mdb, FileId, digest, type);
    own = it->second.own;
  }
  std::string err;
  bool ok;
  {
    DbLock l(own);
    ok = add_digest(own, FileId, digest, type);
    if (!ok) err = own->errmsg;
  }
  return report_own(mdb, ok, err);
}

bool db_get_file_attributes_record(JCR* jcr, B_DB* mdb, const char* fname, JOB_DBR* jr, FILE_DBR* fdbr) {
  DbLock l(mdb);
  uint32_t JobId = jr ? jr->JobId : fdbr->JobId;
  std::string path, name;
  split_path(fname ? fname : "", path, name);
  bool found = false;
  // The newest row wins when a job saved the same file twice.
  if (!run_one(mdb,
               "SELECT File.FileId,File.LStat,File.Digest,File.DigestType,File.FileIndex "
               "FROM File,Path,Filename WHERE File.JobId=? AND File.PathId=Path.PathId "
               "AND Path.Path=? AND File.FilenameId=Filename.FilenameId AND Filename.Name=? "
               "ORDER BY File.FileId DESC LIMIT 1",
               {JobId, Param::bytes(path), Param::bytes(name)},
               [fdbr](char** r) {
                 fdbr->FileId = row_i64(r[0]);
                 row_str(fdbr->LStat, sizeof(fdbr->LStat), r[1]);
                 row_str(fdbr->Digest, sizeof(fdbr->Digest), r[2]);
                 fdbr->DigestType = static_cast<int32_t>(row_i64(r[3]));
                 fdbr->FileIndex = static_cast<uint32_t>(row_u64(r[4]));
               },
               &found))
    return false;
  if (!found) return set_error(mdb, "File \"%s\" not found in JobId %u", fname ? fname : "", JobId);
  fdbr->JobId = JobId;
  return true;
}

bool db_mark_file_record(JCR* jcr, B_DB* mdb, FileId_t FileId, uint32_t JobId) {
  DbLock l(mdb);
  int64_t changed = 0;
  if (!run(mdb, "UPDATE File SET MarkId=? WHERE FileId=?", {JobId, FileId}, nullptr, &changed)) return false;
  if (changed != 1) return set_error(mdb, "File record %lld not found", static_cast<long long>(FileId));
  return true;
}
