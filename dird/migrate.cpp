// Migration, Copy and Archive jobs: set-up from the selection, the copy between Storage daemon devices, the end of
// both job records and the purge of the earlier job once its data is safely on the new volumes.
#include "dird/migrate.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "cats/cats.h"
#include "dird/backup.h"
#include "dird/catreq.h"
#include "dird/dird.h"
#include "dird/dird_conf.h"
#include "dird/fd_cmds.h"
#include "dird/getmsg.h"
#include "dird/job.h"
#include "dird/job_kinds.h"
#include "dird/migrate_select.h"
#include "dird/msgchan.h"
#include "dird/purge.h"
#include "dird/restore_bsr.h"
#include "dird/console/ua.h"
#include "dird/console/ua_db.h"
#include "lib/bsock.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/smartall.h"
#include "lib/version.h"

namespace {

// `field` is taken by reference because the first call gives a null field its pool buffer; later
// calls write over the text already there.
void set_text(POOLMEM*& field, const char* text) {
  if (!field) field = get_pool_memory(PM_MESSAGE);
  pm_strcpy(field, text);
}

// The cleanup uses this to decide whether the Storage daemon must still be told to stop; a status
// outside these three counts as not failed.
bool failed_status(int s) { return s == JOBSTAT_CANCELED || s == JOBSTAT_ERROR || s == JOBSTAT_FATAL; }

// The word the job's messages and report use: "Migration", "Copy" or "Archive".
const char* kind_word(const DIR_JCR* jcr) {
  const JobKind* kind = find_job_kind(jcr->JobType);
  return kind ? kind->name : "Unknown";
}

// A Copy leaves the earlier job as it was: a Backup job with its File and
// JobMedia rows, restorable beside the new one. Migration and Archive move
// it: marked migrated and its records purged once the copy is complete.
bool moves_earlier_job(const DIR_JCR* jcr) { return jcr->JobType != JOBTYPE_COPY; }

// `no_data` is kept apart from `error` because set-up goes on to succeed with it:
// do_migration_init returns true without a new job, and the earlier job can still be marked
// migrated.
enum class Bootstrap { error, no_data, written };

// Writes the bootstrap that reads back every record of the earlier job's
// session and sets ExpectedFiles to the files the job recorded.
Bootstrap write_migration_bootstrap(DIR_JCR* jcr) {
  const JOB_DBR& prior = jcr->prior_job_record;
  // Tested before anything is allocated, so this return has nothing to free.
  if (prior.JobFiles == 0) return Bootstrap::no_data;
  RBSR* bsr = new_bsr();
  add_findex_all(bsr, prior.JobId);
  UAContext* ua = new_ua_context(jcr);
  ua->batch = true;
  bool ok = complete_bsr(ua, bsr);
  STORE* store = nullptr;
  char ed[30];
  edit_uint64(prior.JobId, ed);
  // The file is written only from a bootstrap that complete_bsr accepted, and a result of 0 counts
  // as failure. Both helpers are freed below before either outcome returns.
  if (ok) ok = write_bsr_file(ua, ed, bsr, &store) != 0;
  free_ua_context(ua);
  free_bsr(bsr);
  if (!ok) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not write the bootstrap file of JobId %s.\n", ed);
    return Bootstrap::error;
  }
  // migration_cleanup holds the daemon's file count against this number, so it must be set before
  // the copy runs.
  jcr->ExpectedFiles = prior.JobFiles;
  return Bootstrap::written;
}

// The new job's JobMedia rows, -1 when the catalog could not say.
int64_t jobmedia_count(DIR_JCR* jcr, JobId_t JobId) {
  db_int64_ctx n{};
  char ed[30];
  std::string sql = std::string("SELECT COUNT(*) FROM JobMedia WHERE JobId=") + edit_uint64(JobId, ed);
  // -1 keeps a failed query apart from a count of 0; migration_cleanup takes both as a reason to
  // keep the earlier job.
  if (!db_sql_query(jcr->db, sql.c_str(), db_int64_handler, &n)) return -1;
  return n.value;
}

// A failed statement is reported on `jcr` and the caller carries on, as nothing is returned. `db`
// is passed separately because the cleanup runs some statements on the new job's connection.
void run_sql(DIR_JCR* jcr, B_DB* db, const std::string& sql) {
  if (!db_sql_query(db, sql.c_str(), nullptr, nullptr)) {
    Jmsg(jcr, MSG_ERROR, 0, "%s", db_strerror(db));
  }
}

// Changes only the Type column of the earlier job's row; its File and JobMedia rows go later, in
// end_good_migration. Does nothing for a Copy.
void mark_migrated(DIR_JCR* jcr, B_DB* db) {
  if (!moves_earlier_job(jcr)) return;
  char ed[30];
  run_sql(jcr, db, std::string("UPDATE Job SET Type='M' WHERE JobId=") + edit_uint64(jcr->prior_job_record.JobId, ed));
}

// The new job's record: filled from the earlier job's Job resource, with its
// own catalog row, but without the preparation of a Backup job of its own.
DIR_JCR* make_new_job(DIR_JCR* jcr, JOB* prev_job) {
  DIR_JCR* mjcr = new_dir_jcr();
  set_jcr_defaults(mjcr, prev_job);
  if (!setup_job_record(mjcr)) {
    Jmsg(jcr, MSG_FATAL, 0, "setup job failed.\n");
    b_free_jcr(mjcr);
    return nullptr;
  }
  // Saved first because copying the whole earlier record into `job_record` below overwrites the
  // JobId, and later updates would then hit the earlier job's row.
  const JobId_t own = mjcr->JobId;
  mjcr->prior_job_record = jcr->prior_job_record;
  mjcr->job_record = jcr->prior_job_record;
  mjcr->job_record.JobId = own;
  // Not the earlier job's status: the row must say that this job has yet to
  // end, so that a Director that dies before its end marks it failed.
  mjcr->job_record.JobStatus = mjcr->JobStatus;
  // A provisional pool: do_migration_init replaces it with the next pool's id once that is known.
  mjcr->job_record.PoolId = jcr->job_record.PoolId;
  mjcr->job_record.FileSetId = jcr->job_record.FileSetId;
  // The copied record still carries the earlier job's unique name, so the new job's own is put
  // back.
  bstrncpy(mjcr->job_record.Job, mjcr->Job, sizeof(mjcr->job_record.Job));
  return mjcr;
}

// `jcr` owns the new job through mig_jcr. The pointer is cleared before the release, so nothing
// reached from there finds a freed record and a second call does nothing.
void free_new_job(DIR_JCR* jcr) {
  if (!jcr->mig_jcr) return;
  DIR_JCR* mjcr = jcr->mig_jcr;
  jcr->mig_jcr = nullptr;
  b_free_jcr(mjcr);
}

// These two stand in for null pointers, and the second for empty text too, so that the report's %s
// fields have something to print.
const char* name_or_none(const STORE* s) { return s ? s->hdr.name : "*None*"; }
const char* text_or_none(const char* s) { return s && *s ? s : "*None*"; }

void send_report(DIR_JCR* jcr, MEDIA_DBR* mr, const char* volumes) {
  char term_code[100], sd_term_msg[100], sdt[50], edt[50], elapsed[50];
  // One buffer for each number: all the edit calls are arguments of the same Jmsg, and a shared
  // buffer would print one value in several places.
  char ec1[30], ec2[30], ec3[30], ec4[30], ec5[30], ec6[30], ec7[30], ec8[30];
  const char* what = kind_word(jcr);
  int msg_type = MSG_INFO;
  DIR_JCR* mjcr = jcr->mig_jcr;
  if (!mjcr) {
    snprintf(term_code, sizeof(term_code), "%s -- no files to migrate", what);
  } else {
    switch (jcr->JobStatus) {
      case JOBSTAT_OK:
        // The condition groups as (Errors || SDErrors) ? ... : ..., so one error counted on either
        // side is enough for "with warnings" on a job that still ended OK.
        snprintf(term_code, sizeof(term_code), jcr->Errors || jcr->SDErrors ? "%s OK -- with warnings" : "%s OK",
                 what);
        break;
      case JOBSTAT_CANCELED: snprintf(term_code, sizeof(term_code), "%s Canceled", what); break;
      case JOBSTAT_ERROR:
      case JOBSTAT_FATAL:
        snprintf(term_code, sizeof(term_code), "*** %s Error ***", what);
        msg_type = MSG_ERROR;
        break;
      default: snprintf(term_code, sizeof(term_code), "Inappropriate %s term code", what); break;
    }
  }
  bstrftimes(sdt, sizeof(sdt), jcr->job_record.StartTime);
  bstrftimes(edt, sizeof(edt), jcr->job_record.EndTime);
  const utime_t RunTime = jcr->job_record.EndTime - jcr->job_record.StartTime;
  // Bytes per second over 1000: 5,000,000 bytes in 10 s give 5000000 / (1000 * 10) = 500.0 KB/s. A
  // run that began and ended in the same second reports 0 instead of dividing by zero.
  const double kbps = RunTime <= 0 ? 0 : (double)jcr->SDJobBytes / (1000.0 * (double)RunTime);
  jobstatus_to_ascii(jcr->SDJobStatus, sd_term_msg, sizeof(sd_term_msg));
  // The labels are the same for all three kinds; only the Termination line carries the word from
  // kind_word. File and byte totals come from `jcr`, whose daemon session did the copy, and the
  // new JobId prints as 0 when no new job was made.
  Jmsg(jcr, msg_type, 0,
       "Wyvorn %s (%s): %s\n"
       "  Prev Backup JobId:      %s\n"
       "  New Backup JobId:       %s\n"
       "  Migration JobId:        %s\n"
       "  Migration Job:          %s\n"
       "  Backup Level:           %s%s\n"
       "  Client:                 %s\n"
       "  FileSet:                \"%s\" %s\n"
       "  Read Pool:              \"%s\" (From %s)\n"
       "  Read Storage:           \"%s\" (From %s)\n"
       "  Write Pool:             \"%s\" (From %s)\n"
       "  Write Storage:          \"%s\" (From %s)\n"
       "  Start time:             %s\n"
       "  End time:               %s\n"
       "  Elapsed time:           %s\n"
       "  Priority:               %d\n"
       "  SD Files Written:       %s\n"
       "  SD Bytes Written:       %s (%sB)\n"
       "  Rate:                   %.1f KB/s\n"
       "  Volume name(s):         %s\n"
       "  Volume Session Id:      %d\n"
       "  Volume Session Time:    %d\n"
       "  Last Volume Bytes:      %s (%sB)\n"
       "  SD Errors:              %d\n"
       "  SD termination status:  %s\n"
       "  Termination:            %s\n\n",
       WYVORN_VERSION, WYVORN_BUILD_DATE, edt, edit_uint64(jcr->prior_job_record.JobId, ec1),
       edit_uint64(mjcr ? mjcr->JobId : 0, ec2), edit_uint64(jcr->JobId, ec3), jcr->Job,
       level_to_str(jcr->JobLevel), jcr->since, jcr->client ? jcr->client->hdr.name : "",
       jcr->fileset ? jcr->fileset->hdr.name : "", jcr->fileset_create_time,
       jcr->rpool ? jcr->rpool->hdr.name : "", text_or_none(jcr->read_pool_origin), name_or_none(jcr->rstore),
       text_or_none(jcr->read_storage_origin), jcr->pool ? jcr->pool->hdr.name : "", text_or_none(jcr->pool_origin),
       name_or_none(jcr->wstore), text_or_none(jcr->write_storage_origin), sdt, edt,
       edit_utime(RunTime, elapsed, sizeof(elapsed)), jcr->JobPriority, edit_uint64_with_commas(jcr->SDJobFiles, ec4),
       edit_uint64_with_commas(jcr->SDJobBytes, ec5), edit_uint64_with_suffix(jcr->SDJobBytes, ec6), kbps, volumes,
       (int)jcr->VolSessionId, (int)jcr->VolSessionTime, edit_uint64_with_commas(mr->VolBytes, ec7),
       edit_uint64_with_suffix(mr->VolBytes, ec8), (int)jcr->SDErrors, sd_term_msg, term_code);
}

}  // namespace

bool same_storage(const STORE* a, const STORE* b) {
  // A missing storage matches nothing, not even another missing one.
  if (!a || !b) return false;
  if (a->sd_port != b->sd_port) return false;
  // Addresses are compared as text, without resolving them, so a host name and its numeric address
  // count as different. A null address equals an empty one.
  if (strcmp(a->address ? a->address : "", b->address ? b->address : "") != 0) return false;
  const auto* da = a->device && a->device->size() ? (STORE_DEVICE*)a->device->get(0) : nullptr;
  const auto* db = b->device && b->device->size() ? (STORE_DEVICE*)b->device->get(0) : nullptr;
  // Reached when at least one side has no device: two storages without devices are the same, one
  // with and one without are not.
  if (!da || !db) return da == db;
  return strcmp(da->hdr.name, db->hdr.name) == 0;
}

bool set_migration_wstorage(DIR_JCR* jcr, POOL* pool) {
  POOL* next = pool->next_pool;
  if (!next) {
    Jmsg(jcr, MSG_FATAL, 0, "No Next Pool specification found in Pool \"%s\".\n", pool->hdr.name);
    return false;
  }
  if (!next->storage || next->storage->size() == 0) {
    Jmsg(jcr, MSG_FATAL, 0, "No Storage specification found in Next Pool \"%s\".\n", next->hdr.name);
    return false;
  }
  copy_wstorage(jcr, next->storage, "Storage from Pool's NextPool resource");
  return true;
}

// Returning true while mig_jcr is still null is the signal for "nothing to migrate", which
// do_migration turns into a good end. Once the bootstrap is written, each later problem returns
// false.
bool do_migration_init(DIR_JCR* jcr) {
  apply_pool_overrides(jcr);
  jcr->job_record.PoolId = get_or_create_pool_record(jcr, jcr->pool->hdr.name);
  if (jcr->job_record.PoolId == 0) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not get or create a Pool record.\n");
    return false;
  }
  // The read side is saved here because `pool` and `pool_origin` are replaced by the next pool at
  // the end of set-up, and the report prints both sides.
  jcr->rpool = jcr->pool;
  set_text(jcr->read_pool_origin, jcr->pool_origin);

  switch (select_migration_jobs(jcr, jcr->rpool)) {
    case MigrationChoice::error: return false;
    case MigrationChoice::nothing_to_do: return true;
    case MigrationChoice::chosen: break;
  }
  if (jcr->prior_job_record.JobId == 0) {
    Jmsg(jcr, MSG_INFO, 0, "No previous Job found to migrate.\n");
    return true;
  }
  // Must precede make_new_job, which copies the FileSetId of this job's record into the new job.
  if (!get_or_create_fileset_record(jcr)) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not get or create the FileSet record.\n");
    return false;
  }
  switch (write_migration_bootstrap(jcr)) {
    case Bootstrap::error: return false;
    case Bootstrap::no_data:
      // prior_job_record stays filled in, which lets migration_cleanup mark this empty job as
      // migrated although no new job exists.
      set_jcr_job_status(jcr, JOBSTAT_OK);
      Jmsg(jcr, MSG_INFO, 0, "Previous Job has no data to migrate.\n");
      return true;
    case Bootstrap::written: break;
  }

  JOB* job;
  JOB* prev_job;
  {
    // The resource lock covers just the two lookups; the messages and the new job's set-up run
    // after it is released.
    ResLockGuard guard(__FILE__, __LINE__);
    job = (JOB*)GetResWithName(DIR_RES_JOB, jcr->job_record.Name);
    prev_job = (JOB*)GetResWithName(DIR_RES_JOB, jcr->prior_job_record.Name);
  }
  // Only the existence of this resource matters here; the new job is built from `prev_job`.
  if (!job) {
    Jmsg(jcr, MSG_FATAL, 0, "Job resource not found for \"%s\".\n", jcr->job_record.Name);
    return false;
  }
  if (!prev_job) {
    Jmsg(jcr, MSG_FATAL, 0, "Previous Job resource not found for \"%s\".\n", jcr->prior_job_record.Name);
    return false;
  }
  DIR_JCR* mjcr = make_new_job(jcr, prev_job);
  if (!mjcr) return false;
  // From here `jcr` owns the new job. The error returns below do not free it; free_new_job does so
  // at the end of migration_cleanup.
  jcr->mig_jcr = mjcr;

  // The storages follow from the pool recorded for the earlier job, not from this job's own: its
  // catalog id gives the name, and the name gives the resource.
  POOL_DBR pr{};
  pr.PoolId = jcr->prior_job_record.PoolId;
  if (!db_get_pool_record(jcr, jcr->db, &pr)) {
    char ed[30];
    Jmsg(jcr, MSG_FATAL, 0, "Pool for JobId %s not in database. ERR=%s\n",
         edit_uint64(jcr->prior_job_record.JobId, ed), db_strerror(jcr->db));
    return false;
  }
  POOL* pool;
  {
    ResLockGuard guard(__FILE__, __LINE__);
    pool = (POOL*)GetResWithName(DIR_RES_POOL, pr.Name);
  }
  if (!pool) {
    Jmsg(jcr, MSG_FATAL, 0, "Pool resource \"%s\" not found.\n", pr.Name);
    return false;
  }
  copy_rstorage(jcr, pool->storage, "Pool resource");
  copy_rstorage(mjcr, pool->storage, "Pool resource");
  // A pool without a next pool skips this block and is reported by set_migration_wstorage just
  // below, which makes set-up fail.
  if (pool->next_pool) {
    jcr->job_record.PoolId = get_or_create_pool_record(jcr, pool->next_pool->hdr.name);
    if (jcr->job_record.PoolId == 0) return false;
  }
  if (!set_migration_wstorage(jcr, pool)) return false;
  // next_pool can be followed without a test because set_migration_wstorage has just returned
  // true, which needs both the next pool and its storage list.
  copy_wstorage(mjcr, pool->next_pool->storage, "Storage from Pool's NextPool resource");
  jcr->pool = mjcr->pool = pool->next_pool;
  set_text(jcr->pool_origin, "Job Pool's NextPool resource");
  // Replaces the provisional id from make_new_job, so both records name the pool being written to.
  mjcr->job_record.PoolId = jcr->job_record.PoolId;
  return true;
}

bool do_migration(DIR_JCR* jcr) {
  DIR_JCR* mjcr = jcr->mig_jcr;
  // Set-up found nothing to copy, so the job ends well without contacting a daemon.
  if (!mjcr) {
    set_jcr_job_status(jcr, JOBSTAT_OK);
    migration_cleanup(jcr, jcr->JobStatus);
    return true;
  }
  char ed[30];
  Jmsg(jcr, MSG_INFO, 0, "Start %s JobId %s, Job=%s\n", kind_word(jcr), edit_uint64(jcr->JobId, ed), jcr->Job);
  set_jcr_job_status(jcr, JOBSTAT_WAIT_SD);
  set_jcr_job_status(mjcr, JOBSTAT_WAIT_SD);
  if (!connect_to_storage_daemon(jcr, 10, this_director->sd_connect_timeout, 1)) return false;
  // Two Storage resources may name one device; reading and writing it at
  // once cannot work.
  if (same_storage(jcr->rstore, jcr->wstore)) {
    Jmsg(jcr, MSG_FATAL, 0, "Read storage \"%s\" same as write storage.\n", jcr->rstore->hdr.name);
    return false;
  }
  // One daemon session does both sides, so the read and write lists go out together on `jcr`'s
  // connection.
  if (!start_storage_daemon_job(jcr, jcr->read_storages, jcr->write_storages)) return false;
  // The daemon must have acknowledged the bootstrap before "run" is sent, as it names the records
  // to read back.
  if (!send_bootstrap_file(jcr, jcr->store_bsock) ||
      !response(jcr, jcr->store_bsock, "3000 OK bootstrap\n", "Bootstrap", DISPLAY_ERROR)) {
    return false;
  }
  // Both rows get a start before the copy begins. For the new job these times are temporary: the
  // cleanup puts the earlier job's times in their place.
  for (DIR_JCR* j : {jcr, mjcr}) {
    j->start_time = time(nullptr);
    j->job_record.StartTime = j->start_time;
    j->job_record.JobTDate = j->start_time;
    set_jcr_job_status(j, JOBSTAT_RUNNING);
    j->job_record.JobStatus = JOBSTAT_RUNNING;
    if (!db_update_job_start_record(j, j->db, &j->job_record)) {
      Jmsg(jcr, MSG_FATAL, 0, "%s", db_strerror(j->db));
      return false;
    }
  }
  if (!bnet_fsend(jcr->store_bsock, "run\n")) return false;
  if (!start_storage_daemon_message_thread(jcr)) return false;
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  set_jcr_job_status(mjcr, JOBSTAT_RUNNING);

  wait_for_storage_daemon_termination(jcr);
  // The daemon's verdict becomes the job's status. Anything but JOBSTAT_OK leaves here, before
  // end_good_migration and its purge can run.
  set_jcr_job_status(jcr, jcr->SDJobStatus);
  if (jcr->JobStatus != JOBSTAT_OK) return false;
  end_good_migration(jcr);
  return true;
}

void end_good_migration(DIR_JCR* jcr) {
  const JobId_t prior = jcr->prior_job_record.JobId;
  // The cleanup must come before the purge: it can still turn the status into an error, through a
  // wrong file count, missing volume records or a failed catalog read, and the test below then
  // keeps the earlier job's records.
  migration_cleanup(jcr, JOBSTAT_OK);
  // Only a copy the cleanup found complete lets the earlier job go; a Copy
  // job never lets it go.
  if (jcr->JobStatus == JOBSTAT_OK && moves_earlier_job(jcr)) {
    UAContext* ua = new_ua_context(jcr);
    purge_job_records_from_catalog(ua, prior);
    free_ua_context(ua);
  }
}

void migration_cleanup(DIR_JCR* jcr, int TermCode) {
  // Only the caller that claims the end goes on, so the rows, the report and the release of the
  // new job happen once even if two paths reach this point.
  if (!claim_job_end(jcr)) return;
  DIR_JCR* mjcr = jcr->mig_jcr;
  char ed[30], ed2[30];
  // The copy counts only when the new job holds every file of the earlier
  // one on volumes the catalog knows; anything less keeps the earlier job.
  if (mjcr && TermCode == JOBSTAT_OK) {
    const int64_t media = jobmedia_count(jcr, mjcr->JobId);
    // With 1200 files expected and 1199 written, the job becomes JOBSTAT_ERROR; the earlier job is
    // then neither marked nor purged.
    if (jcr->SDJobFiles != jcr->ExpectedFiles) {
      Jmsg(jcr, MSG_ERROR, 0, "Migrated %u of the %u files expected; JobId %s is kept.\n", jcr->SDJobFiles,
           jcr->ExpectedFiles, edit_uint64(jcr->prior_job_record.JobId, ed));
      TermCode = JOBSTAT_ERROR;
    } else if (media <= 0) {
      Jmsg(jcr, MSG_ERROR, 0, "New JobId %s has no volume records; JobId %s is kept.\n",
           edit_uint64(mjcr->JobId, ed2), edit_uint64(jcr->prior_job_record.JobId, ed));
      TermCode = JOBSTAT_ERROR;
    }
  }
  // TermCode is final here. From this point the code reads jcr->JobStatus, which the catalog reads
  // below may still lower to an error.
  update_job_end(jcr, TermCode);
  if (jcr->unlink_bootstrap && jcr->bootstrap_file) {
    unlink(jcr->bootstrap_file);
    jcr->unlink_bootstrap = false;
  }
  // Zeroed, so the report shows 0 volume bytes when there is no new job to look up a volume for.
  MEDIA_DBR mr{};
  POOLMEM* volumes = get_pool_memory(PM_MESSAGE);
  volumes[0] = 0;
  if (mjcr) {
    // The daemon session belonged to `jcr`, so the new job takes over its totals, session id and
    // session time before its own row is ended.
    jcr->JobFiles = mjcr->JobFiles = jcr->SDJobFiles;
    jcr->JobBytes = mjcr->JobBytes = jcr->SDJobBytes;
    mjcr->VolSessionId = jcr->VolSessionId;
    mjcr->VolSessionTime = jcr->VolSessionTime;
    // The new job's record began as a copy of the earlier one; clearing this keeps the earlier
    // job's real end time from being carried over.
    mjcr->job_record.RealEndTime = 0;
    mjcr->job_record.PriorJobId = jcr->prior_job_record.JobId;
    update_job_end(mjcr, jcr->JobStatus);
    char st[50], et[50], td[30];
    bstrutime(st, sizeof(st), jcr->prior_job_record.StartTime);
    bstrutime(et, sizeof(et), jcr->prior_job_record.EndTime);
    // Comes after update_job_end so that these times are the ones that stay. The new job takes the
    // age of its data: a backup made on Monday and migrated on Friday is still dated Monday.
    run_sql(jcr, mjcr->db,
            std::string("UPDATE Job SET StartTime='") + st + "',EndTime='" + et +
                "',JobTDate=" + edit_uint64(jcr->prior_job_record.JobTDate, td) +
                " WHERE JobId=" + edit_uint64(mjcr->JobId, ed));
    // Reads the status after the completeness checks, so a copy with files or volume records
    // missing leaves the earlier job's type alone.
    if (jcr->JobStatus == JOBSTAT_OK) mark_migrated(jcr, mjcr->db);
    if (!db_get_job_record(jcr, jcr->db, &jcr->job_record)) {
      Jmsg(jcr, MSG_WARNING, 0, "Error getting job record for stats: %s", db_strerror(jcr->db));
      set_jcr_job_status(jcr, JOBSTAT_ERROR);
    }
    job_volume_name(jcr, mr.VolumeName);
    // The MediaId is the fallback key, set only when no volume name is known for the job.
    if (!mr.VolumeName[0]) mr.MediaId = jcr->MediaId;
    if (!db_get_media_record(jcr, jcr->db, &mr)) {
      Jmsg(jcr, MSG_WARNING, 0, "Error getting Media record for Volume \"%s\": ERR=%s", mr.VolumeName,
           db_strerror(jcr->db));
      set_jcr_job_status(jcr, JOBSTAT_ERROR);
    }
    update_bootstrap_file(mjcr);
    // A failed or empty copy may well have no volumes, so their absence is reported only for a
    // good job that wrote bytes.
    if (db_get_job_volume_names(mjcr, mjcr->db, mjcr->JobId, volumes) <= 0) {
      volumes[0] = 0;
      if (jcr->JobStatus == JOBSTAT_OK && jcr->SDJobBytes > 0) Jmsg(jcr, MSG_ERROR, 0, "%s", db_strerror(mjcr->db));
    }
    // A failed job may leave the daemon connected, so it is told to stop. The wait applies only if
    // the message thread is running, as the failure may have come before it was started.
    if (failed_status(jcr->JobStatus) && jcr->store_bsock) {
      bnet_sig(jcr->store_bsock, NETSIG_TERMINATE);
      if (storage_daemon_message_thread_running(jcr)) wait_for_storage_daemon_termination(jcr);
    }
  } else if (jcr->prior_job_record.JobId && jcr->JobStatus == JOBSTAT_OK) {
    // Chosen, but it holds no data: nothing to copy, nothing lost.
    mark_migrated(jcr, jcr->db);
  }
  // Must precede free_new_job, because the report reads the new job's id through mig_jcr.
  send_report(jcr, &mr, volumes);
  free_pool_memory(volumes);
  free_new_job(jcr);
}
