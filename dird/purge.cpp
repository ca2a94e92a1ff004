// Purge routines: File, JobMedia, Log and Job rows of jobs, and marking emptied volumes "Purged".
#include "dird/purge.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cats/cats.h"
#include "cats/sql_cmds.h"
#include "dird/catreq.h"
#include "dird/dir_jcr.h"
#include "dird/job_kinds.h"
#include "dird/console/ua.h"
#include "lib/edit.h"
#include "lib/message.h"

namespace {

// Both volume routines go by this list: purge_jobs_from_volume refuses any other status before it
// deletes a row, mark_media_purged before it changes the status. "Purged" is not in it, so
// purge_jobs_from_volume answers 0 for an already purged volume.
const char* const purgeable_status[] = {"Append", "Full", "Used", "Error"};

bool may_purge(const char* status) {
  for (const char* s : purgeable_status)
    if (strcmp(status, s) == 0) return true;
  return false;
}

// `fmt` must hold one %s, not %u, because the id is passed as the text edit_int64 makes of it. The
// query's result is dropped, so a failed delete does not stop the ones after it.
void run(UAContext* ua, const char* fmt, uint32_t id) {
  char ed1[50];
  POOL_MEM query;
  Mmsg(query, fmt, edit_int64(id, ed1));
  db_sql_query(ua->db, query.c_str(), nullptr, nullptr);
}

// The cap is tested before the row is stored: with max_ids 2 the third row is refused. A null id
// is stored as 0. With the flag, both vectors grow together, so PurgedFiles[i] belongs to
// JobId[i].
bool take_id(del_ctx* del, char** row, bool with_flag) {
  if (del->JobId.size() >= del->max_ids) return false;
  del->JobId.push_back(row[0] ? (uint32_t)strtoul(row[0], nullptr, 10) : 0);
  if (with_flag) del->PurgedFiles.push_back(row[1] ? atoi(row[1]) : 0);
  return true;
}

}  // namespace

// Overwrites rather than adds, so it suits a count(*) query with its single row. Without a row the
// context keeps its old value, hence callers zero it first.
int count_handler(void* ctx, int, char** row) {
  *static_cast<int64_t*>(ctx) = row[0] ? strtoll(row[0], nullptr, 10) : 0;
  return 0;
}

// Does not look at the row and starts from what the context holds, so the caller must set it to 0.
int file_count_handler(void* ctx, int, char**) {
  (*static_cast<int64_t*>(ctx))++;
  return 0;
}

int job_count_handler(void* ctx, int num_fields, char** row) {
  return count_handler(ctx, num_fields, row);
}

int job_delete_handler(void* ctx, int num_fields, char** row) {
  return num_fields >= 2 && take_id(static_cast<del_ctx*>(ctx), row, true) ? 0 : 1;
}

// Fits any query whose first column is a JobId; purge_jobs_from_volume uses it on JobMedia.
// PurgedFiles stays empty, so it must not be indexed beside JobId here.
int file_delete_handler(void* ctx, int num_fields, char** row) {
  return num_fields >= 1 && take_id(static_cast<del_ctx*>(ctx), row, false) ? 0 : 1;
}

void purge_files_from_job(UAContext* ua, uint32_t JobId) {
  run(ua, del_File, JobId);
  run(ua, upd_Purged, JobId);
}

void purge_job_records_from_catalog(UAContext* ua, uint32_t JobId) {
  purge_files_from_job(ua, JobId);
  run(ua, "DELETE FROM JobMedia WHERE JobId=%s", JobId);
  run(ua, "DELETE FROM Log WHERE JobId=%s", JobId);
}

// The Job row goes last, so that a stop between the steps does not leave File, JobMedia or Log
// rows pointing at a job that no longer exists.
void purge_job_from_catalog(UAContext* ua, uint32_t JobId) {
  purge_job_records_from_catalog(ua, JobId);
  run(ua, "DELETE FROM Job WHERE JobId=%s", JobId);
}

bool job_is_running(UAContext* ua, uint32_t JobId) {
  if (JobId == 0) return false;
  // The context's own job counts as running too: a job must not delete its own rows.
  if (ua->jcr && ua->jcr->JobId == JobId) return true;
  bool running = false;
  JCR* jcr;
  foreach_jcr(jcr) {
    // Sets a flag instead of returning, so that endeach_jcr is reached and closes the walk.
    if (jcr->JobId == JobId) running = true;
  }
  endeach_jcr(jcr);
  return running;
}

namespace {

// True when job `dj` writes volumes like `mr`: of its pool and of the media
// type of its storage (either unknown matches). A job that writes nothing
// (a restore, a verify) writes none.
bool writes_volumes_like(DIR_JCR* dj, const MEDIA_DBR* mr) {
  const STORE* store = dj->wstore;
  if (!store) return false;
  // Id 0 means unknown: pools 3 and 5 differ and end the test, while 0 and 5 go on to the media
  // type.
  if (dj->job_record.PoolId != 0 && mr->PoolId != 0 && dj->job_record.PoolId != mr->PoolId) return false;
  return !store->media_type || !store->media_type[0] || !mr->MediaType[0] ||
         strcmp(store->media_type, mr->MediaType) == 0;
}

}  // namespace

bool volume_in_use(const MEDIA_DBR* mr) {
  bool in_use = false;
  JCR* jcr;
  foreach_jcr(jcr) {
    if (jcr->JobId == 0) continue;
    DIR_JCR* dj = dir_jcr(jcr);
    // Cancellation is looked at for the current volume only; the two tests below count canceled
    // jobs as well. The time test includes equality: for a job that started at 1000, a volume last
    // written at 1000 is in use, one at 999 is not.
    if (dj->MediaId == mr->MediaId && !job_canceled(jcr)) in_use = true;
    // A canceled job may still be writing until its Storage daemon stops.
    if (dj->write_start != 0 && mr->LastWritten != 0 && mr->LastWritten >= dj->write_start &&
        writes_volumes_like(dj, mr)) {
      in_use = true;
    }
    // Named to the job's Storage daemon: whatever the two clocks say.
    dj->lock();
    // note_volume_for_job appends to this list under the same lock; an append during the walk
    // could move the vector's storage.
    for (const auto& v : dj->written_volumes) {
      if (v.MediaId == mr->MediaId) in_use = true;
    }
    dj->unlock();
  }
  endeach_jcr(jcr);
  return in_use;
}

// A result of 1 only says that the status allowed purging: it is also returned for a volume in
// use, a failed query or a volume that keeps some jobs. Whether the volume was emptied shows in
// mr->VolStatus.
int purge_jobs_from_volume(UAContext* ua, MEDIA_DBR* mr) {
  if (!may_purge(mr->VolStatus)) {
    bsendmsg(ua, "\n");
    bsendmsg(ua,
             "Volume \"%s\" has VolStatus \"%s\" and cannot be purged.\n"
             "The VolStatus must be: Append, Full, Used, or Error to be purged.\n",
             mr->VolumeName, mr->VolStatus);
    return 0;
  }
  if (volume_in_use(mr)) {
    bsendmsg(ua, "Volume \"%s\" is in use by a running job and cannot be purged.\n",
             mr->VolumeName);
    return 1;
  }
  char ed1[50];
  POOL_MEM query;
  int64_t count = 0;
  Mmsg(query, "SELECT count(*) FROM JobMedia WHERE MediaId=%s", edit_int64(mr->MediaId, ed1));
  if (!db_sql_query(ua->db, query.c_str(), count_handler, &count)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return 1;
  }
  if (count == 0) {
    // An Append volume without jobs yet may be the one a job is about to write.
    if (strcmp(mr->VolStatus, "Append") == 0) {
      bsendmsg(ua, "There are no Jobs associated with Volume \"%s\". It stays Append.\n",
               mr->VolumeName);
      return 1;
    }
    bsendmsg(ua, "There are no Jobs associated with Volume \"%s\". Marking it purged.\n",
             mr->VolumeName);
    if (!mark_media_purged(ua, mr)) bsendmsg(ua, "%s", db_strerror(ua->db));
    return 1;
  }
  del_ctx del{{}, {}, 1000000};
  int jobid_arg = -1;
  // Starts at 1 because argument 0 is the command itself. There is no break, so the last "jobid"
  // with a value wins.
  for (int i = 1; i < ua->arg_count; i++) {
    if (strcasecmp(ua->arg_keys[i], "jobid") == 0 && ua->arg_values[i]) jobid_arg = i;
  }
  if (jobid_arg >= 0) {
    del.JobId.push_back((uint32_t)strtoul(ua->arg_values[jobid_arg], nullptr, 10));
  } else {
    // Without DISTINCT, a job with three JobMedia rows on the volume is listed three times; its
    // later passes find nothing left to delete.
    Mmsg(query, "SELECT JobId FROM JobMedia WHERE MediaId=%s", edit_int64(mr->MediaId, ed1));
    if (!db_sql_query(ua->db, query.c_str(), file_delete_handler, &del)) {
      bsendmsg(ua, "%s", db_strerror(ua->db));
      return 1;
    }
  }
  int purged = 0;
  for (uint32_t id : del.JobId) {
    // A skipped job keeps its JobMedia rows, so the count below stays above 0 and the volume is
    // not marked.
    if (job_is_running(ua, id)) continue;
    purge_files_from_job(ua, id);
    purge_job_from_catalog(ua, id);
    purged++;
  }
  bsendmsg(ua, "%d File%s on Volume \"%s\" purged from catalog.\n", purged, purged == 1 ? "" : "s",
           mr->VolumeName);
  // Counts again instead of trusting the loop, since deletes can fail unseen and "jobid" may leave
  // other jobs. With jobs 7 and 9 on the volume and jobid=7, the rows of 9 remain and the status
  // stays.
  Mmsg(query, "SELECT count(*) FROM JobMedia WHERE MediaId=%s", edit_int64(mr->MediaId, ed1));
  count = 0;
  if (!db_sql_query(ua->db, query.c_str(), count_handler, &count)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
  } else if (count == 0) {
    bsendmsg(ua, "There are no more Jobs associated with Volume \"%s\". Marking it purged.\n",
             mr->VolumeName);
    if (!mark_media_purged(ua, mr)) bsendmsg(ua, "%s", db_strerror(ua->db));
  }
  return 1;
}

bool mark_media_purged(UAContext* ua, MEDIA_DBR* mr) {
  if (may_purge(mr->VolStatus)) {
    bstrncpy(mr->VolStatus, "Purged", sizeof(mr->VolStatus));
    if (!db_update_media_record(ua->jcr, ua->db, mr)) return false;
    if (ua->jcr) {
      // The event's handler finds the volume in the job record.
      set_job_volume_name(ua->jcr, mr->VolumeName);
      generate_job_event(ua->jcr, "VolumePurged");
      // A context with JobId 0 has no job to report to; it still raises the event above.
      if (ua->jcr->JobId) {
        Jmsg(ua->jcr, M_INFO, 0, "All records pruned from Volume \"%s\"; marking it \"Purged\"\n",
             mr->VolumeName);
      }
    }
    return true;
  }
  bsendmsg(ua, "Cannot purge Volume with VolStatus=%s\n", mr->VolStatus);
  // Reached for a status outside the list. An already "Purged" volume counts as success here,
  // though the console message is sent for it as well.
  return strcmp(mr->VolStatus, "Purged") == 0;
}
