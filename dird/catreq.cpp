// Catalog requests and attribute updates from the Storage daemon, answered on its connection.
#include "dird/catreq.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cats/cats.h"
#include "dird/dir_jcr.h"
#include "dird/next_vol.h"
#include "dird/recycle.h"
#include "lib/attr_codec.h"
#include "lib/base64.h"
#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/scan.h"
#include "lib/serial.h"
#include "lib/smartall.h"

// What the catalog requests of one job remember between lines; held by the
// job record, so that it ends with the job.
struct JobCatState {
  bool attribute_pending = false;  // ar holds a record waiting for its digest
  bool attr_failed = false;        // some attribute did not reach the catalog
  int32_t last_file_index = 0;     // FileIndex of the last attribute record taken
  bool catalog_gone = false;       // the batch lost its catalog connection: later records are dropped
  char VolumeName[MAX_NAME_LENGTH] = {};
};

namespace {

std::mutex state_lock;

// The job's state; created on first use, freed by forget_job_catalog_state.
JobCatState& state_of(JCR* jcr) {
  std::lock_guard<std::mutex> g(state_lock);
  DIR_JCR* dj = dir_jcr(jcr);
  if (!dj->cat_state) dj->cat_state = new JobCatState;
  return *dj->cat_state;
}

constexpr int STREAM_UNIX_ATTRIBUTES = 1;
constexpr int STREAM_UNIX_ATTRIBUTES_EX = 5;
constexpr int STREAM_MD5_DIGEST = 3;
constexpr int STREAM_SHA1_DIGEST = 10;
constexpr int STREAM_SHA256_DIGEST = 17;
constexpr int STREAM_SHA512_DIGEST = 18;
constexpr int STREAM_SIGNED_DIGEST = 19;

// Digest type and byte length of a digest stream; type 0 for a digest the
// catalog has no type for. Other streams are not in the table.
struct DigestKind {
  int stream;
  int type;
  int length;
  const char* name;
};
const DigestKind digest_kinds[] = {
    {STREAM_MD5_DIGEST, 1, 16, "MD5 digest"},
    {STREAM_SHA1_DIGEST, 2, 20, "SHA1 digest"},
    {STREAM_SHA256_DIGEST, 3, 32, "SHA256 digest"},
    {STREAM_SHA512_DIGEST, 4, 64, "SHA512 digest"},
    {STREAM_SIGNED_DIGEST, 0, 0, "signed digest"},  // no catalog type
};
const DigestKind* digest_kind(int stream) {
  for (const auto& d : digest_kinds)
    if (d.stream == stream) return &d;
  return nullptr;
}

// Size of "UpdCat" record's binary header: five 32-bit fields.
constexpr int32_t ATTR_HEADER_SIZE = 5 * 4;

// Reports `fmt` on the job, or as a daemon message without one.
#define CatMsg(jcr, type, ...)                 \
  do {                                         \
    if (jcr) {                                 \
      Jmsg((jcr), (type), 0, __VA_ARGS__);     \
    } else {                                   \
      Emsg((type), 0, __VA_ARGS__);            \
    }                                          \
  } while (0)

const char kFindMedia[] = "CatReq Job=%127s FindMedia=%d pool_name=%127s media_type=%127s\n";
const char kGetVolInfo[] = "CatReq Job=%127s GetVolInfo VolName=%127s write=%d\n";
const char kUpdateMedia[] =
    "CatReq Job=%127s UpdateMedia VolName=%127s VolJobs=%u VolFiles=%u VolBlocks=%u "
    "VolBytes=%lld VolMounts=%u VolErrors=%u VolWrites=%u MaxVolBytes=%lld EndTime=%lld "
    "VolStatus=%10s Slot=%d relabel=%d InChanger=%d VolReadTime=%lld VolWriteTime=%lld "
    "VolFirstWritten=%lld VolParts=%u\n";
const char kCreateJobMedia[] =
    "CatReq Job=%127s CreateJobMedia  FirstIndex=%u LastIndex=%u StartFile=%u EndFile=%u  "
    "StartBlock=%u EndBlock=%u Copy=%d Strip=%d MediaId=%lld\n";

uint32_t owner_jobid(DIR_JCR* jcr) { return jcr->mig_jcr ? jcr->mig_jcr->JobId : jcr->JobId; }

void find_media(DIR_JCR* jcr, BSOCK* bs, int index, char* pool_name, const char* media_type) {
  MEDIA_DBR mr{};
  POOL_DBR pr{};
  bstrncpy(mr.MediaType, media_type, sizeof(mr.MediaType));
  unbash_spaces(pool_name);
  bstrncpy(pr.Name, pool_name, sizeof(pr.Name));
  bool ok = false;
  if (db_get_pool_record(jcr, jcr->db, &pr)) {
    mr.PoolId = pr.PoolId;
    mr.StorageId = jcr->wstore ? (uint32_t)jcr->wstore->StorageId : 0;
    ok = find_next_volume_for_append(jcr, &mr, index, true);
  }
  if (ok) {
    send_volume_info_to_storage_daemon(jcr, bs, &mr);
  } else {
    bnet_fsend(bs, "1901 No Media.\n");
  }
}

void get_vol_info(DIR_JCR* jcr, BSOCK* bs, char* vol_name, int writing) {
  MEDIA_DBR mr{};
  unbash_spaces(vol_name);
  bstrncpy(mr.VolumeName, vol_name, sizeof(mr.VolumeName));
  if (!db_get_media_record(jcr, jcr->db, &mr)) {
    bnet_fsend(bs, "1997 Volume \"%s\" not in catalog.\n", vol_name);
    return;
  }
  const char* reason = nullptr;
  if (writing) {
    if (mr.PoolId != jcr->job_record.PoolId) {
      reason = "not in Pool";
    } else if (!jcr->wstore || !jcr->wstore->media_type ||
               strcmp(mr.MediaType, jcr->wstore->media_type) != 0) {
      reason = "not correct MediaType";
    } else {
      check_if_volume_valid_or_recyclable(jcr, &mr, &reason);
    }
  }
  if (!reason && mr.Enabled != 1) reason = "is not Enabled";
  if (!reason) {
    send_volume_info_to_storage_daemon(jcr, bs, &mr);
  } else {
    bnet_fsend(bs, "1998 Volume \"%s\" status is %s, %s.\n", mr.VolumeName, mr.VolStatus, reason);
  }
}

// The values an UpdateMedia line reports.
struct MediaUpdate {
  char vol_name[MAX_NAME_LENGTH];
  uint32_t VolJobs, VolFiles, VolBlocks, VolMounts, VolErrors, VolWrites, VolParts;
  long long VolBytes, MaxVolBytes, EndTime, VolReadTime, VolWriteTime, VolFirstWritten;
  char VolStatus[11];
  int Slot, relabel, InChanger;
};

void update_media(DIR_JCR* jcr, BSOCK* bs, MediaUpdate& u) {
  MEDIA_DBR mr{};
  unbash_spaces(u.vol_name);
  bstrncpy(mr.VolumeName, u.vol_name, sizeof(mr.VolumeName));
  _db_lock(__FILE__, __LINE__, jcr->db);
  if (!db_get_media_record(jcr, jcr->db, &mr)) {
    Jmsg(jcr, M_ERROR, 0, "Unable to get Media record for Volume %s: ERR=%s\n", u.vol_name,
         db_strerror(jcr->db));
    bnet_fsend(bs, "1991 Catalog Request for vol=%s failed: %s", u.vol_name, db_strerror(jcr->db));
    _db_unlock(__FILE__, __LINE__, jcr->db);
    return;
  }
  if (mr.FirstWritten == 0) {
    mr.FirstWritten = u.VolFirstWritten ? (utime_t)u.VolFirstWritten : jcr->start_time;
    mr.first_written_set = true;
  }
  if (u.relabel || mr.LabelDate == 0) {
    mr.LabelDate = jcr->start_time;
    mr.label_date_set = true;
    if (mr.FirstLabelDate == 0) mr.FirstLabelDate = mr.LabelDate;
  } else if (u.VolFiles < mr.VolFiles) {
    Jmsg(jcr, M_FATAL, 0,
         "Volume Files at %u being set to %u for Volume \"%s\". This is incorrect.\n",
         mr.VolFiles, u.VolFiles, mr.VolumeName);
    bnet_fsend(bs, "1992 Update Media error. VolFiles=%u, CatFiles=%u\n", u.VolFiles, mr.VolFiles);
    _db_unlock(__FILE__, __LINE__, jcr->db);
    return;
  }
  mr.VolJobs = u.VolJobs;
  mr.VolFiles = u.VolFiles;
  mr.VolBlocks = u.VolBlocks;
  mr.VolBytes = (uint64_t)u.VolBytes;
  mr.VolMounts = u.VolMounts;
  mr.VolErrors = u.VolErrors;
  mr.VolWrites = u.VolWrites;
  mr.LastWritten = (utime_t)u.EndTime;
  mr.Slot = u.Slot;
  mr.InChanger = u.InChanger;
  mr.VolReadTime = (uint64_t)u.VolReadTime;
  mr.VolWriteTime = (uint64_t)u.VolWriteTime;
  mr.VolParts = u.VolParts;
  bstrncpy(mr.VolStatus, u.VolStatus, sizeof(mr.VolStatus));
  if (jcr->wstore && jcr->wstore->StorageId) mr.StorageId = (uint32_t)jcr->wstore->StorageId;
  if (!db_update_media_record(jcr, jcr->db, &mr)) {
    Jmsg(jcr, M_FATAL, 0, "Catalog error updating Media record. %s", db_strerror(jcr->db));
    bnet_fsend(bs, "1993 Update Media error\n");
  } else {
    has_volume_expired(jcr, &mr);
    send_volume_info_to_storage_daemon(jcr, bs, &mr);
  }
  _db_unlock(__FILE__, __LINE__, jcr->db);
}

// Marks the job's attributes failed; once the batch's catalog connection is
// gone, the job's later records are dropped instead of each failing again.
void attributes_lost(DIR_JCR* jcr, JobCatState& st) {
  st.attr_failed = true;
  if (!db_batch_usable(jcr, jcr->db)) st.catalog_gone = true;
}

// Creates the pending attribute record's rows; a failure marks the job.
void create_pending_attributes(DIR_JCR* jcr, JobCatState& st) {
  st.attribute_pending = false;
  if (!db_create_file_attributes_record(jcr, jcr->db, jcr->ar)) {
    Jmsg(jcr, M_FATAL, 0, "Attribute create error. %s", db_strerror(jcr->db));
    attributes_lost(jcr, st);
  }
}

}  // namespace

bool send_volume_info_to_storage_daemon(JCR* jcr, BSOCK* bs, MEDIA_DBR* mr) {
  char ed1[50], ed2[50], ed3[50], ed4[50], ed5[50], ed6[50];
  if (jcr) {
    dir_jcr(jcr)->MediaId = mr->MediaId;
    set_job_volume_name(jcr, mr->VolumeName);
    note_volume_for_job(dir_jcr(jcr), mr);
  }
  char name[MAX_NAME_LENGTH];
  bstrncpy(name, mr->VolumeName, sizeof(name));
  bash_spaces(name);
  return bnet_fsend(
      bs,
      "1000 OK VolName=%s VolJobs=%u VolFiles=%u VolBlocks=%u VolBytes=%s VolMounts=%u "
      "VolErrors=%u VolWrites=%u MaxVolBytes=%s VolCapacityBytes=%s VolStatus=%s Slot=%d "
      "MaxVolJobs=%u MaxVolFiles=%u InChanger=%d VolReadTime=%s VolWriteTime=%s EndFile=%u "
      "EndBlock=%u VolParts=%u LabelType=%d MediaId=%s\n",
      name, mr->VolJobs, mr->VolFiles, mr->VolBlocks, edit_uint64(mr->VolBytes, ed1),
      mr->VolMounts, mr->VolErrors, mr->VolWrites, edit_uint64(mr->MaxVolBytes, ed2),
      edit_uint64(mr->VolCapacityBytes, ed3), mr->VolStatus, mr->Slot, mr->MaxVolJobs,
      mr->MaxVolFiles, mr->InChanger, edit_uint64(mr->VolReadTime, ed4),
      edit_uint64(mr->VolWriteTime, ed5), mr->EndFile, mr->EndBlock, mr->VolParts, mr->LabelType,
      edit_uint64(mr->MediaId, ed6));
}

void catalog_request(JCR* jcr_base, BSOCK* bs) {
  // The request is kept: answers are formatted into the connection's buffer.
  POOL_MEM req;
  pm_strcpy(req.addr(), bs->msg);
  const char* msg = req.c_str();
  DIR_JCR* jcr = jcr_base ? dir_jcr(jcr_base) : nullptr;
  if (!jcr || !jcr->db) {
    bnet_fsend(bs, "1990 Invalid Catalog Request: %s", msg);
    CatMsg(jcr, M_FATAL, "Invalid Catalog request; DB not open: %s", msg);
    return;
  }
  char job[MAX_NAME_LENGTH], pool_name[MAX_NAME_LENGTH], media_type[MAX_NAME_LENGTH];
  char vol_name[MAX_NAME_LENGTH];
  int index = 0, writing = 0;
  MediaUpdate u{};
  if (bsscanf(msg, kFindMedia, job, &index, pool_name, media_type) == 4) {
    if (index < 1) {
      // The index ranks appendable volumes from 1; anything else would name
      // some volume of the pool in whatever state it is.
      Jmsg(jcr, M_ERROR, 0, "FindMedia with index %d refused.\n", index);
      bnet_fsend(bs, "1901 No Media.\n");
      return;
    }
    find_media(jcr, bs, index, pool_name, media_type);
    return;
  }
  if (bsscanf(msg, kGetVolInfo, job, vol_name, &writing) == 3) {
    get_vol_info(jcr, bs, vol_name, writing);
    return;
  }
  if (bsscanf(msg, kUpdateMedia, job, u.vol_name, &u.VolJobs, &u.VolFiles, &u.VolBlocks,
              &u.VolBytes, &u.VolMounts, &u.VolErrors, &u.VolWrites, &u.MaxVolBytes, &u.EndTime,
              u.VolStatus, &u.Slot, &u.relabel, &u.InChanger, &u.VolReadTime, &u.VolWriteTime,
              &u.VolFirstWritten, &u.VolParts) == 19) {
    update_media(jcr, bs, u);
    return;
  }
  JOBMEDIA_DBR jm{};
  int copy = 0, stripe = 0;
  long long media_id = 0;
  if (bsscanf(msg, kCreateJobMedia, job, &jm.FirstIndex, &jm.LastIndex, &jm.StartFile,
              &jm.EndFile, &jm.StartBlock, &jm.EndBlock, &copy, &stripe, &media_id) == 10) {
    jm.JobId = owner_jobid(jcr);
    jm.MediaId = (uint32_t)media_id;
    jm.Copy = copy;
    if (db_create_jobmedia_record(jcr, jcr->db, &jm)) {
      bnet_fsend(bs, "1000 OK CreateJobMedia\n");
    } else {
      Jmsg(jcr, M_FATAL, 0, "Catalog error creating JobMedia record. %s", db_strerror(jcr->db));
      bnet_fsend(bs, "1991 Update JobMedia error\n");
    }
    return;
  }
  bnet_fsend(bs, "1990 Invalid Catalog Request: %s", msg);
  Jmsg(jcr, M_FATAL, 0, "Invalid Catalog request: %s", msg);
}

void catalog_update(JCR* jcr_base, BSOCK* bs) {
  DIR_JCR* jcr = jcr_base ? dir_jcr(jcr_base) : nullptr;
  if (jcr && jcr->pool && !jcr->pool->catalog_files) return;
  if (!jcr || !jcr->db) {
    POOL_MEM copy;
    pm_strcpy(copy.addr(), bs->msg);
    bnet_fsend(bs, "1991 Invalid Catalog Update: %s", copy.c_str());
    CatMsg(jcr, M_FATAL, "Invalid Catalog Update; DB not open: %s", copy.c_str());
    return;
  }
  JobCatState& st = state_of(jcr);
  // The job already failed for want of a catalog: its records go nowhere.
  if (st.catalog_gone) return;
  if (!db_start_transaction(jcr, jcr->db)) {
    // Without a batch no record of the job can be stored: one message, and
    // the later records are dropped.
    Jmsg(jcr, M_FATAL, 0, "Attribute create error. %s", db_strerror(jcr->db));
    st.attr_failed = true;
    st.catalog_gone = true;
    return;
  }
  // Attributes come two or three a file: the connection reads them many at a time.
  bnet_set_read_ahead(bs);

  // Three words ("UpdCat", the job field, "FileAttributes") and one blank,
  // then the binary header; everything is checked against the length.
  const char* p = bs->msg;
  const char* end = bs->msg + bs->msglen;
  for (int i = 0; i < 3 && p < end; i++) {
    while (p < end && *p != ' ') p++;
    if (i < 2)
      while (p < end && *p == ' ') p++;
  }
  if (p < end) p++;
  if (end - p < ATTR_HEADER_SIZE) {
    st.attr_failed = true;
    Jmsg(jcr, M_ERROR, 0, "Truncated catalog update record of %d bytes refused.\n", bs->msglen);
    return;
  }
  const uint8_t* ser = (const uint8_t*)p;
  uint32_t VolSessionId = unserial_uint32(&ser);
  uint32_t VolSessionTime = unserial_uint32(&ser);
  int32_t FileIndex = (int32_t)unserial_uint32(&ser);
  int32_t Stream = (int32_t)unserial_uint32(&ser);
  uint32_t data_len = unserial_uint32(&ser);
  (void)VolSessionId;
  (void)VolSessionTime;
  const char* data = (const char*)ser;
  if (data_len > (uint32_t)(end - data)) {
    st.attr_failed = true;
    Jmsg(jcr, M_ERROR, 0, "Truncated catalog update record: %u data bytes announced, %d present.\n",
         data_len, (int)(end - data));
    return;
  }
  if (!jcr->ar) {
    jcr->ar = (ATTR_DBR*)bmalloc(sizeof(ATTR_DBR));  // freed with the job record
    *jcr->ar = ATTR_DBR{};
  }
  ATTR_DBR* ar = jcr->ar;

  if (Stream == STREAM_UNIX_ATTRIBUTES || Stream == STREAM_UNIX_ATTRIBUTES_EX) {
    if (st.attribute_pending) create_pending_attributes(jcr, st);
    // The copy keeps the file name and attributes alive in the job's buffer.
    if (!jcr->attr) jcr->attr = get_pool_memory(PM_MESSAGE);
    jcr->attr = check_pool_memory_size(jcr->attr, bs->msglen + 2);
    memcpy(jcr->attr, bs->msg, (size_t)bs->msglen);
    jcr->attr[bs->msglen] = '\0';
    jcr->attr[bs->msglen + 1] = '\0';
    char* a = jcr->attr + (data - bs->msg);
    char* dend = a + data_len;
    // Two words (file index, file type), then the name and the attributes,
    // each ending with a null inside the record.
    for (int i = 0; i < 2; i++) {
      while (a < dend && *a != ' ') a++;
      while (a < dend && *a == ' ') a++;
    }
    char* fname = a;
    char* fname_end = (char*)memchr(fname, '\0', (size_t)(dend - fname));
    char* attr = fname_end ? fname_end + 1 : nullptr;
    struct stat statp;
    int32_t link_fi;
    if (!fname_end || attr >= dend || !memchr(attr, '\0', (size_t)(dend - attr)) ||
        !decode_stat(attr, &statp, &link_fi)) {
      st.attr_failed = true;
      Jmsg(jcr, M_ERROR, 0, "Malformed attribute record for FileIndex %d refused.\n", FileIndex);
      return;
    }
    // FileIndex values rise from file to file: a second attribute record
    // under an index already taken would stand for another file.
    if (FileIndex <= st.last_file_index) {
      st.attr_failed = true;
      Jmsg(jcr, M_ERROR, 0, "Attribute record for FileIndex %d refused: not above the last one stored, %d.\n",
           FileIndex, st.last_file_index);
      return;
    }
    st.last_file_index = FileIndex;
    *ar = ATTR_DBR{};
    ar->fname = fname;
    ar->attr = attr;
    ar->link = nullptr;
    ar->FileIndex = (uint32_t)FileIndex;
    ar->Stream = Stream;
    ar->JobId = owner_jobid(jcr);
    ar->DigestType = 0;
    st.attribute_pending = true;
    return;
  }
  const DigestKind* dk = digest_kind(Stream);
  if (!dk) return;
  if ((uint32_t)FileIndex != ar->FileIndex) {
    Jmsg(jcr, M_WARNING, 0, "Got %s but not same File as attributes\n", dk->name);
    return;
  }
  char digest[CATS_DIGEST_LENGTH] = "";
  if (dk->type == 0) {
    // A digest the catalog has no type for: the file goes in without one.
    Jmsg(jcr, M_ERROR, 0, "Catalog error updating file digest. Unsupported digest stream type: %d\n", Stream);
  } else {
    size_t n = data_len < (uint32_t)dk->length ? data_len : (size_t)dk->length;
    bin_to_base64(digest, sizeof(digest), data, n, false);
  }
  if (st.attribute_pending) {
    bstrncpy(ar->Digest, digest, sizeof(ar->Digest));
    ar->DigestType = dk->type;
    create_pending_attributes(jcr, st);
  } else if (dk->type == 0) {
    // Nothing to add to a row already created.
  } else if (!db_add_digest_to_file_record(jcr, jcr->db, ar->FileId, digest, dk->type)) {
    Jmsg(jcr, M_ERROR, 0, "Catalog error updating file digest. %s", db_strerror(jcr->db));
    attributes_lost(jcr, st);
  }
}

bool end_job_attributes(JCR* jcr) {
  JobCatState& st = state_of(jcr);
  DIR_JCR* dj = dir_jcr(jcr);
  bool ok = true;
  if (dj->db) {
    ATTR_DBR* pending = st.attribute_pending && !st.catalog_gone ? dj->ar : nullptr;
    st.attribute_pending = false;
    ok = db_end_transaction(jcr, dj->db, pending);
    if (!ok) Jmsg(jcr, M_FATAL, 0, "Attribute create error. %s", db_strerror(dj->db));
  }
  std::lock_guard<std::mutex> g(state_lock);
  // Kept so that the job's end can still see it.
  if (!ok) st.attr_failed = true;
  return !st.attr_failed;
}

bool job_attributes_failed(JCR* jcr) {
  std::lock_guard<std::mutex> g(state_lock);
  JobCatState* st = dir_jcr(jcr)->cat_state;
  return st && st->attr_failed;
}

void job_volume_name(JCR* jcr, char out[MAX_NAME_LENGTH]) {
  std::lock_guard<std::mutex> g(state_lock);
  JobCatState* st = dir_jcr(jcr)->cat_state;
  bstrncpy(out, st ? st->VolumeName : "", MAX_NAME_LENGTH);
}

void set_job_volume_name(JCR* jcr, const char* name) {
  JobCatState& st = state_of(jcr);
  std::lock_guard<std::mutex> g(state_lock);
  bstrncpy(st.VolumeName, name, MAX_NAME_LENGTH);
}

void forget_job_catalog_state(JCR* jcr) {
  std::lock_guard<std::mutex> g(state_lock);
  DIR_JCR* dj = dir_jcr(jcr);
  delete dj->cat_state;
  dj->cat_state = nullptr;
}
