// Batches of a job's file attribute inserts, digests and file look-ups.
#include <cstring>
#include <ctime>
#include <string>

#include "cats/cats_private.h"

namespace {

// A batch is committed and reopened after this many rows or seconds, so that
// one long backup never holds other writers of the catalog off for long.
constexpr int64_t kBatchMaxRows = 200000;
constexpr int64_t kBatchMaxSeconds = 10;

bool begin_batch(B_DB* mdb) {
  std::string err;
  if (!mdb->engine->exec_text(mdb->engine->begin_text(), nullptr, nullptr, err)) {
    mdb->errmsg = err;
    return false;
  }
  mdb->in_transaction = true;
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

}  // namespace

bool end_batch(B_DB* mdb) {
  if (!mdb->in_transaction) return true;
  std::string err, err2;
  Engine& e = *mdb->engine;
  bool ok = !e.has_buffered_files() || e.flush_files(err);
  mdb->in_transaction = false;
  // Rows written before a failed flush are still worth keeping.
  if (!e.exec_text("COMMIT", nullptr, nullptr, ok ? err : err2)) {
    e.exec_text("ROLLBACK", nullptr, nullptr, err2);
    ok = false;
  }
  // Ids cached during the batch are forgotten: rows may be deleted or rolled
  // back once the batch is over.
  e.discard_files();
  if (!ok) mdb->errmsg = err;
  return ok;
}

bool db_start_transaction(JCR* jcr, B_DB* mdb) {
  DbLock l(mdb);
  if (!mdb->engine) return set_error(mdb, "Catalog database \"%s\" is not open", mdb->cp.db_name.c_str());
  if (mdb->in_transaction) {
    if (!batch_is_old(mdb)) return true;
    if (!end_batch(mdb)) return false;
  }
  return begin_batch(mdb);
}

bool db_end_transaction(JCR* jcr, B_DB* mdb, ATTR_DBR* pending) {
  if (!mdb) return true;
  DbLock l(mdb);
  if (!mdb->engine) {
    if (pending) return set_error(mdb, "Catalog database \"%s\" is not open", mdb->cp.db_name.c_str());
    return true;
  }
  bool ok = true;
  std::string first_error;
  if (pending && !db_create_file_attributes_record(jcr, mdb, pending)) {
    ok = false;
    first_error = mdb->errmsg;
  }
  if (!end_batch(mdb)) {
    if (ok) first_error = mdb->errmsg;
    ok = false;
  }
  if (!ok) mdb->errmsg = first_error;
  return ok;
}

bool db_create_file_attributes_record(JCR* jcr, B_DB* mdb, ATTR_DBR* ar) {
  DbLock l(mdb);
  if (!mdb->engine) return set_error(mdb, "Catalog database \"%s\" is not open", mdb->cp.db_name.c_str());
  if (!ar->fname || !*ar->fname) return set_error(mdb, "Attribute record without a file name");
  FileRow row;
  split_path(ar->fname, row.path, row.name);
  row.FileId = 0;
  row.FileIndex = ar->FileIndex;
  row.JobId = ar->JobId;
  row.lstat = ar->attr ? ar->attr : "";
  row.digest = ar->Digest;
  row.DigestType = ar->DigestType;
  std::string err;
  if (!mdb->engine->insert_file(row, mdb->in_transaction, err)) {
    mdb->errmsg = err;
    return false;
  }
  ar->FileId = row.FileId;
  // Outside a batch nothing guards cached ids against other connections.
  if (!mdb->in_transaction) mdb->engine->discard_files();
  if (mdb->in_transaction && ++mdb->batch_rows % 1024 == 0 && batch_is_old(mdb)) {
    if (!end_batch(mdb) || !begin_batch(mdb)) return false;
  }
  return true;
}

bool db_add_digest_to_file_record(JCR* jcr, B_DB* mdb, FileId_t FileId, const char* digest, int type) {
  DbLock l(mdb);
  if (!mdb->engine) return set_error(mdb, "Catalog database \"%s\" is not open", mdb->cp.db_name.c_str());
  if (!digest) digest = "";
  if (mdb->engine->set_buffered_digest(FileId, digest, type)) return true;
  int64_t changed = 0;
  if (!run(mdb, "UPDATE File SET Digest=?,DigestType=? WHERE FileId=?", {digest, type, FileId}, nullptr,
           &changed))
    return false;
  if (changed != 1) return set_error(mdb, "File record %lld not found", static_cast<long long>(FileId));
  return true;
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
               {JobId, path, name},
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
