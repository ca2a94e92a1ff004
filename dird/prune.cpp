// Retention pruning of File records, Job records and volumes, under the catalog lock; running jobs are never pruned.
#include "dird/prune.h"

#include <cstring>
#include <ctime>

#include "cats/cats.h"
#include "cats/sql_cmds.h"
#include "dird/dir_jcr.h"
#include "dird/purge.h"
#include "dird/console/ua.h"
#include "lib/edit.h"
#include "lib/message.h"

namespace {

// Deletes catalog records whose retention has passed: a client's files, a client's jobs, or the
// jobs on one volume. The three entry points hold the catalog lock through DbLock, first collect
// job ids into a del_ctx and then delete job by job, passing over those that job_is_running
// reports. The client paths need the id that client_id fills in, while the volume path works from
// the MediaId and finishes by marking an emptied volume. The deleting itself is left to the purge
// routines. This constant caps how many ids one run collects.
constexpr size_t MAX_PRUNE_IDS = 2000000;

// Holds the catalog lock of a prune from its start to its end.
struct DbLock {
  B_DB* db;
  // The destructor releases the lock, so the early returns of the prune functions need no unlock
  // of their own.
  explicit DbLock(B_DB* d) : db(d) { _db_lock(__FILE__, __LINE__, db); }
  ~DbLock() { _db_unlock(__FILE__, __LINE__, db); }
};

bool client_id(UAContext* ua, CLIENT* client, CLIENT_DBR* cr) {
  *cr = CLIENT_DBR{};
  bstrncpy(cr->Name, client->hdr.name, sizeof(cr->Name));
  return db_create_client_record(ua->jcr, ua->db, cr);
}

// Writes the oldest time still kept, as decimal text: a period of 2592000 seconds at time
// 1700000000 gives "1697408000". The callers pass 50 byte buffers.
void cutoff_text(int64_t period, char* out) { edit_int64((int64_t)time(nullptr) - period, out); }

// The list ends with a null pointer. Results are ignored, so dropping a table that does not exist
// does not stop the rest.
void run_list(UAContext* ua, const char* const* list) {
  for (int i = 0; list[i]; i++) db_sql_query(ua->db, list[i], nullptr, nullptr);
}

// The selection text of a job type; null for types without one (nothing of
// another type may be deleted).
const char* select_del_for(int JobType) {
  switch (JobType) {
    case JOBTYPE_BACKUP: return select_backup_del;
    case JOBTYPE_ADMIN: return select_admin_del;
    case JOBTYPE_RESTORE: return select_restore_del;
    case JOBTYPE_VERIFY: return select_verify_del;
    case JOBTYPE_MIGRATE: return select_migrate_del;
    default: return nullptr;
  }
}

// Works in stages: create the work tables, fill them with candidates, count these, then select the
// ids to delete. The caller holds the lock and drops the tables before and after, so the returns
// here leave them in place.
bool prune_jobs_locked(UAContext* ua, CLIENT* client, const CLIENT_DBR& cr, int JobType) {
  char cutoff[50], ed1[50];
  cutoff_text(client->job_retention, cutoff);
  edit_int64(cr.ClientId, ed1);
  for (int i = 0; create_deltabs[i]; i++) {
    if (!db_sql_query(ua->db, create_deltabs[i], nullptr, nullptr)) {
      bsendmsg(ua, "%s", db_strerror(ua->db));
      return false;
    }
  }
  POOL_MEM query;
  Mmsg(query, insert_delcand, (char)JobType, cutoff, ed1);
  if (!db_sql_query(ua->db, query.c_str(), nullptr, nullptr)) {
    if (ua->verbose) bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  int64_t count = 0;
  if (!db_sql_query(ua->db, cnt_DelCand, count_handler, &count)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  if (count == 0) {
    if (ua->verbose) bsendmsg(ua, "No Jobs found to prune.\n");
    return true;
  }
  const char* select = select_del_for(JobType);
  if (!select) return true;
  Mmsg(query, select, cutoff, cutoff, ed1);
  // job_delete_handler adds to both vectors for each row it accepts, so index i below means the
  // same job in JobId and PurgedFiles.
  del_ctx del{{}, {}, MAX_PRUNE_IDS};
  if (!db_sql_query(ua->db, query.c_str(), job_delete_handler, &del)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
  }
  int pruned = 0;
  for (size_t i = 0; i < del.JobId.size(); i++) {
    if (job_is_running(ua, del.JobId[i])) continue;
    if (del.PurgedFiles[i] == 0) purge_files_from_job(ua, del.JobId[i]);
    purge_job_from_catalog(ua, del.JobId[i]);
    pruned++;
  }
  bsendmsg(ua, "Pruned %d %s for client %s from catalog.\n", pruned, pruned == 1 ? "Job" : "Jobs",
           client->hdr.name);
  return true;
}

}  // namespace

// Returns 0 only when client_id fails; a failed query or an empty result still gives 1.
int prune_files(UAContext* ua, CLIENT* client) {
  DbLock lock(ua->db);
  CLIENT_DBR cr;
  if (!client_id(ua, client, &cr)) return 0;
  char cutoff[50], ed1[50];
  cutoff_text(client->file_retention, cutoff);
  POOL_MEM query;
  // The same text runs twice, once to count rows and once to collect the ids.
  Mmsg(query, select_job, cutoff, edit_int64(cr.ClientId, ed1));
  int64_t rows = 0;
  if (!db_sql_query(ua->db, query.c_str(), file_count_handler, &rows)) {
    if (ua->verbose) bsendmsg(ua, "%s", db_strerror(ua->db));
    return 1;
  }
  if (rows == 0) {
    if (ua->verbose) bsendmsg(ua, "No Files found to prune.\n");
    return 1;
  }
  del_ctx del{{}, {}, MAX_PRUNE_IDS};
  // This handler fills JobId only; PurgedFiles stays empty and must not be indexed.
  db_sql_query(ua->db, query.c_str(), file_delete_handler, &del);
  uint64_t pruned = 0;
  for (uint32_t id : del.JobId) {
    if (job_is_running(ua, id)) continue;
    purge_files_from_job(ua, id);
    pruned++;
  }
  char ed2[50];
  bsendmsg(ua, "Pruned Files from %s Jobs for client %s from catalog.\n",
           edit_uint64_with_commas(pruned, ed2), client->hdr.name);
  return 1;
}

int prune_jobs(UAContext* ua, CLIENT* client, int JobType) {
  DbLock lock(ua->db);
  CLIENT_DBR cr;
  if (!client_id(ua, client, &cr)) return 0;
  // Dropped first so that creation starts without leftovers, and again afterwards whatever the
  // result was.
  run_list(ua, drop_deltabs);
  prune_jobs_locked(ua, client, cr, JobType);
  run_list(ua, drop_deltabs);
  return 1;
}

// Counts the volume's JobMedia rows, deletes its expired jobs and counts again. False can also
// follow a partial prune, when some jobs were deleted but others remain.
bool prune_volume(UAContext* ua, MEDIA_DBR* mr) {
  if (mr->Enabled == 2) return false;
  DbLock lock(ua->db);
  if (volume_in_use(mr)) return false;
  char ed1[50];
  POOL_MEM query;
  int64_t count = 0;
  Mmsg(query, cnt_JobMedia, edit_int64(mr->MediaId, ed1));
  if (!db_sql_query(ua->db, query.c_str(), count_handler, &count)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  if (count == 0) {
    // An Append volume without jobs yet may be the one a job is about to
    // write: it is never marked Purged here.
    if (strcmp(mr->VolStatus, "Append") == 0) {
      if (verbose > 0) {
        bsendmsg(ua, "There are no Jobs associated with Volume \"%s\". Prune not needed.\n",
                 mr->VolumeName);
      }
      return true;
    }
    if (verbose > 0 && strcmp(mr->VolStatus, "Purged") != 0) {
      bsendmsg(ua, "There are no Jobs associated with Volume \"%s\". Marking it purged.\n",
               mr->VolumeName);
    }
    // A volume that is already Purged is not written again, yet still gives true; one in "Recycle"
    // gives false.
    return mark_media_purged(ua, mr);
  }
  del_ctx del{{}, {}, MAX_PRUNE_IDS};
  Mmsg(query, sel_JobMedia, edit_int64(mr->MediaId, ed1));
  if (!db_sql_query(ua->db, query.c_str(), file_delete_handler, &del)) {
    if (ua->verbose) bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  // With a retention of 86400 at time 1000000 the cutoff is 913600: a job dated 913599 is deleted,
  // one dated 913600 is kept.
  utime_t cutoff = (utime_t)time(nullptr) - (utime_t)mr->VolRetention;
  int pruned = 0;
  for (uint32_t id : del.JobId) {
    if (job_is_running(ua, id)) continue;
    JOB_DBR jr{};
    jr.JobId = id;
    // Without its record the job's age is unknown, so it is kept and its JobMedia rows keep the
    // volume from being marked.
    if (!db_get_job_record(ua->jcr, ua->db, &jr)) continue;
    if ((utime_t)jr.JobTDate >= cutoff) continue;
    purge_files_from_job(ua, id);
    // The job is deleted whole, including its JobMedia rows on other volumes.
    purge_job_from_catalog(ua, id);
    pruned++;
  }
  if (ua->verbose && pruned > 0) {
    bsendmsg(ua, "Pruned %d %s on Volume \"%s\" from catalog.\n", pruned,
             pruned == 1 ? "Job" : "Jobs", mr->VolumeName);
  }
  // Counted afresh rather than worked out from `pruned`, since running, recent or unreadable jobs
  // may still hold rows.
  count = 0;
  Mmsg(query, cnt_JobMedia, edit_int64(mr->MediaId, ed1));
  if (!db_sql_query(ua->db, query.c_str(), count_handler, &count)) {
    bsendmsg(ua, "%s", db_strerror(ua->db));
    return false;
  }
  return count == 0 ? mark_media_purged(ua, mr) : false;
}
