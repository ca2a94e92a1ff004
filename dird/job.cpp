// Director job lifecycle: defaults, storages, unique names, set-up, the job thread, catalog records, end and free.
#include "dird/job.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <mutex>
#include <string>

#include "dird/catreq.h"
#include "dird/dird.h"
#include "dird/fd_cmds.h"
#include "dird/job_kinds.h"
#include "dird/msgchan.h"
#include "dird/pool_record.h"
#include "dird/run_scripts.h"
#include "dird/console/ua.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_run.h"
#include "lib/base64.h"
#include "lib/bsock.h"
#include "lib/bsys.h"
#include "lib/edit.h"
#include "lib/md5.h"

// Takes a job from its configured resource to its end. set_jcr_defaults copies the JOB's settings
// into the job's record, and run_job names it, opens its catalog, creates its catalog row and puts
// it on job_queue. job_thread then carries it out: BeforeJob scripts, the body found through
// find_job_kind, and a cleanup if that body fails or is never reached. The catalog handle must be
// open before the record functions are used, and it stays with the job until dird_free_jcr closes
// it. The storage helpers keep a list of candidates and one chosen storage for each direction,
// reading and writing.
jobq_t job_queue;

namespace {

std::mutex g_name_mutex;   // makes unique job names one at a time
// The second used by the newest unique name; read and written under g_name_mutex.
time_t g_last_name_time = 0;

void set_origin(POOLMEM*& field, const char* text) {
  if (!field) field = get_pool_memory(PM_MESSAGE);
  pm_strcpy(field, text);
}

// Nulling the field makes a repeated call harmless; dird_free_jcr relies on this for fname, which
// dird_free_jcr_pointers has already released.
void free_pool_field(POOLMEM*& field) {
  if (field) {
    free_pool_memory(field);
    field = nullptr;
  }
}

bool reads_storage(int job_type) {
  return job_type == JOBTYPE_RESTORE || job_type == JOBTYPE_VERIFY || is_migration_type(job_type);
}

STORE* first_store(alist* list) {
  return list && list->size() > 0 ? static_cast<STORE*>(list->get(0)) : nullptr;
}

// A new not-owning list holding the entries of `from` in order.
alist* copy_store_list(alist* from) {
  // Deleting this list leaves the STORE records alone, so each job can have its own list over
  // shared resources. `from` must not be null; the callers test it.
  auto* list = new alist(10, not_owned_by_alist);
  for (int i = 0; i < from->size(); i++) {
    auto* st = static_cast<STORE*>(from->get(i));
    Dmsg(50, "storage=%s\n", st->hdr.name);
    list->append(st);
  }
  return list;
}

// A store already in the list keeps its place: adding B to A, B leaves A, B. The callers therefore
// set wstore or rstore themselves and do not take the head of the list.
void put_store_first(alist*& list, STORE* store) {
  if (!list) list = new alist(10, not_owned_by_alist);
  for (int i = 0; i < list->size(); i++) {
    if (list->get(i) == store) return;
  }
  list->prepend(store);
}

// The end of a run that never got to its kind's body: the kind's cleanup,
// which writes the end record and the report once.
void end_job_early(DIR_JCR* jcr) {
  const JobKind* kind = find_job_kind(jcr->JobType);
  if (kind && kind->cleanup) {
    kind->cleanup(jcr, jcr->JobStatus);
  } else if (claim_job_end(jcr)) {
    update_job_end(jcr, jcr->JobStatus);
  }
}

}  // namespace

// Writes the status directly under the record's lock, not through set_jcr_job_status. cancel_job
// uses it to put back the console's own status after contacting a daemon for another job.
void keep_control_status(DIR_JCR* ctl, int status) {
  ctl->lock();
  ctl->JobStatus = status;
  ctl->unlock();
}

void lock_jobs() { lock_jcr_chain(); }
void unlock_jobs() { unlock_jcr_chain(); }

DIR_JCR* new_dir_jcr() { return new_jcr<DIR_JCR>(dird_free_jcr); }

// Fills the record from the JOB resource. The type is set first, because the level, the read
// pool's origin and the choice between read and write storage depend on it.
void set_jcr_defaults(DIR_JCR* jcr, JOB* job) {
  jcr->job = job;
  jcr->JobType = job->JobType;
  switch (jcr->JobType) {
    case JOBTYPE_ADMIN:
    case JOBTYPE_RESTORE:
      jcr->JobLevel = LEVEL_NONE;
      break;
    default:
      jcr->JobLevel = job->JobLevel;
      break;
  }
  if (!jcr->fname) jcr->fname = get_pool_memory(PM_FNAME);
  if (!jcr->pool_origin) set_origin(jcr->pool_origin, "unknown source");
  if (is_migration_type(jcr->JobType) && !jcr->read_pool_origin) set_origin(jcr->read_pool_origin, "unknown source");
  jcr->JobPriority = job->Priority;
  // The Job's own storage list goes before its Pool's. With neither, the record's storage stays as
  // it was.
  if (job->storage) {
    copy_rwstorage(jcr, job->storage, "Job resource");
  } else if (job->pool && job->pool->storage) {
    copy_rwstorage(jcr, job->pool->storage, "Pool resource");
  }
  jcr->client = job->client;
  pm_strcpy(jcr->client_name, jcr->client ? jcr->client->hdr.name : "");
  set_origin(jcr->pool_origin, "Job resource");
  jcr->pool = job->pool;
  jcr->full_pool = job->full_pool;
  jcr->inc_pool = job->inc_pool;
  jcr->diff_pool = job->diff_pool;
  jcr->catalog = jcr->client ? jcr->client->catalog : nullptr;
  jcr->fileset = job->fileset;
  jcr->messages = job->messages;
  jcr->spool_data = job->spool_data;
  jcr->write_part_after_job = job->write_part_after_job;
  // The old string is freed first, so calling this again on the same record does not leak it.
  bfree_and_null(jcr->bootstrap_file);
  if (job->bootstrap) jcr->bootstrap_file = bstrdup(job->bootstrap);
  jcr->verify_job = job->verify_job;
  // A Job resource without a level gets the usual one for its type, for example Incremental for a
  // backup.
  if (jcr->JobLevel == 0) {
    switch (jcr->JobType) {
      case JOBTYPE_BACKUP: jcr->JobLevel = LEVEL_INCREMENTAL; break;
      case JOBTYPE_ADMIN:
      case JOBTYPE_RESTORE: jcr->JobLevel = LEVEL_NONE; break;
      case JOBTYPE_VERIFY: jcr->JobLevel = LEVEL_VERIFY_CATALOG; break;
      default: jcr->JobLevel = LEVEL_FULL; break;
    }
  }
}

// Call this once the level is final, with jcr->pool already set. A pool for that level replaces
// jcr->pool even after a Run pool override, and the origin text follows: an Incremental job with
// inc_pool ends with "Job IncPool override". At another level, or without such a pool, the pool
// stays.
void apply_pool_overrides(DIR_JCR* jcr) {
  if (jcr->run_pool_override) set_origin(jcr->pool_origin, "Run pool override");
  switch (jcr->JobLevel) {
    case LEVEL_FULL:
      if (jcr->full_pool) {
        jcr->pool = jcr->full_pool;
        set_origin(jcr->pool_origin, jcr->run_full_pool_override ? "Run FullPool override" : "Job FullPool override");
      }
      break;
    case LEVEL_INCREMENTAL:
      if (jcr->inc_pool) {
        jcr->pool = jcr->inc_pool;
        set_origin(jcr->pool_origin, jcr->run_inc_pool_override ? "Run IncPool override" : "Job IncPool override");
      }
      break;
    case LEVEL_DIFFERENTIAL:
      if (jcr->diff_pool) {
        jcr->pool = jcr->diff_pool;
        set_origin(jcr->pool_origin, jcr->run_diff_pool_override ? "Run DiffPool override" : "Job DiffPool override");
      }
      break;
  }
}

// Picks one storage by rank: the Run's pool, the Run's storage, the Job's pool, then the Job's own
// list. A pool whose list is null or empty is passed over. The store may still come out null,
// which set_rwstorage reports as a fatal error.
void get_job_storage(USTORE* store, JOB* job, RUN* run) {
  if (run && run->pool && first_store(run->pool->storage)) {
    store->store = first_store(run->pool->storage);
    store->store_source = "Run pool override";
  } else if (run && run->storage) {
    store->store = run->storage;
    store->store_source = "Run storage override";
  } else if (job->pool && first_store(job->pool->storage)) {
    store->store = first_store(job->pool->storage);
    store->store_source = "Pool resource";
  } else {
    store->store = first_store(job->storage);
    store->store_source = "Job resource";
  }
}

// A null list changes nothing, while an empty one leaves wstore null. The old list is deleted
// before the copy is made, so `storages` must not be jcr->write_storages itself.
void copy_wstorage(DIR_JCR* jcr, alist* storages, const char* where) {
  if (!storages) return;
  delete jcr->write_storages;
  jcr->write_storages = copy_store_list(storages);
  set_origin(jcr->write_storage_origin, where);
  jcr->wstore = first_store(jcr->write_storages);
  Dmsg(100, "wstore=%s where=%s\n", jcr->wstore ? jcr->wstore->hdr.name : "", where);
}

void copy_rstorage(DIR_JCR* jcr, alist* storages, const char* where) {
  if (!storages) return;
  delete jcr->read_storages;
  jcr->read_storages = copy_store_list(storages);
  set_origin(jcr->read_storage_origin, where);
  jcr->rstore = first_store(jcr->read_storages);
  Dmsg(100, "rstore=%s where=%s\n", jcr->rstore ? jcr->rstore->hdr.name : "", where);
}

// Restore, verify and migration types take the list as their read storage; other types take it as
// write storage.
void copy_rwstorage(DIR_JCR* jcr, alist* storages, const char* where) {
  if (reads_storage(jcr->JobType)) {
    copy_rstorage(jcr, storages, where);
  } else {
    copy_wstorage(jcr, storages, where);
  }
}

// Chooses one storage without dropping the other candidates; a null choice leaves the record
// unchanged.
void set_wstorage(DIR_JCR* jcr, USTORE* store) {
  if (!store || !store->store) return;
  put_store_first(jcr->write_storages, store->store);
  jcr->wstore = store->store;
  set_origin(jcr->write_storage_origin, store->store_source);
  Dmsg(50, "wstore=%s where=%s\n", jcr->wstore->hdr.name, jcr->write_storage_origin);
}

void set_rstorage(DIR_JCR* jcr, USTORE* store) {
  if (!store || !store->store) return;
  put_store_first(jcr->read_storages, store->store);
  jcr->rstore = store->store;
  set_origin(jcr->read_storage_origin, store->store_source);
  Dmsg(50, "rstore=%s where=%s\n", jcr->rstore->hdr.name, jcr->read_storage_origin);
}

void set_rwstorage(DIR_JCR* jcr, USTORE* store) {
  if (!store || !store->store) {
    Jmsg(jcr, MSG_FATAL, 0, "No storage specified.\n");
    return;
  }
  if (reads_storage(jcr->JobType)) {
    set_rstorage(jcr, store);
  } else {
    set_wstorage(jcr, store);
  }
}

// wstore is cleared with the list, so no choice remains without its candidates. The STORE itself
// is not freed.
void free_wstorage(DIR_JCR* jcr) {
  delete jcr->write_storages;
  jcr->write_storages = nullptr;
  jcr->wstore = nullptr;
}

void free_rstorage(DIR_JCR* jcr) {
  delete jcr->read_storages;
  jcr->read_storages = nullptr;
  jcr->rstore = nullptr;
}

void free_rwstorage(DIR_JCR* jcr) {
  free_rstorage(jcr);
  free_wstorage(jcr);
}

namespace {

// Names the record after base_name and `now` (its start time).
void name_job(DIR_JCR* jcr, const char* base_name, time_t now) {
  jcr->start_time = now;
  struct tm tm;
  localtime_r(&now, &tm);
  char dt[64];
  strftime(dt, sizeof(dt), "%Y-%m-%d_%H.%M.%S", &tm);
  // The base is cut to 106 characters so that the date always fits.
  std::string name = std::string(base_name).substr(0, 106) + "." + dt;
  bstrncpy(jcr->Job, name.c_str(), sizeof(jcr->Job));
  // Blanks from the base name become underscores, so the name is one word: "Nightly Save" starts
  // the result as "Nightly_Save.". At its longest the text is 106 + 1 + 19 = 126 characters.
  for (char* p = jcr->Job; *p; p++) {
    if (*p == ' ') *p = '_';
  }
  Dmsg(100, "JobId=%u created Job=%s\n", (unsigned)jcr->JobId, jcr->Job);
}

}  // namespace

// Names differ by their second, so each call must get a second of its own. The mutex stays held
// during the wait, which makes other callers queue behind it: three calls arriving together take
// three different seconds. Names are unique within this process only.
void create_unique_job_name(DIR_JCR* jcr, const char* base_name) {
  time_t now;
  {
    std::lock_guard<std::mutex> lk(g_name_mutex);
    now = time(nullptr);
    while (now == g_last_name_time) {
      bmicrosleep(0, 500000);
      now = time(nullptr);
    }
    g_last_name_time = now;
  }
  name_job(jcr, base_name, now);
}

// Takes the current second without waiting, so two such names can be equal.
void create_control_job_name(DIR_JCR* jcr, const char* base_name) {
  name_job(jcr, base_name, time(nullptr));
}

// Returns an open handle that the caller must close, or null after a fatal message.
B_DB* open_catalog(DIR_JCR* jcr, CATALOG* cat) {
  if (!cat) {
    Jmsg(jcr, MSG_FATAL, 0, "No Catalog resource for this job.\n");
    return nullptr;
  }
  B_DB* db = db_init_database(jcr, cat->db_name, cat->db_user, cat->db_password, cat->db_address,
                              cat->db_port, cat->db_socket, cat->multiple_connections,
                              this_director ? this_director->working_directory : working_directory.load());
  if (!db || !db_open_database(jcr, db)) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not open database \"%s\".\n", cat->db_name);
    // db is null here if the set-up itself failed. Otherwise the error text is fetched before the
    // handle that holds it is closed.
    if (db) {
      Jmsg(jcr, MSG_FATAL, 0, "%s", db_strerror(db));  // the text ends with its line end
      db_close_database(jcr, db);
    }
    return nullptr;
  }
  return db;
}

// Needs jcr->job and the job's name and start time, so it comes after create_unique_job_name.
void init_jcr_job_record(DIR_JCR* jcr) {
  JOB_DBR& jr = jcr->job_record;
  jr.SchedTime = jcr->sched_time;
  jr.StartTime = jcr->start_time;
  jr.EndTime = 0;
  jr.JobType = jcr->JobType;
  jr.JobLevel = jcr->JobLevel;
  jr.JobStatus = jcr->JobStatus;
  jr.JobId = jcr->JobId;
  bstrncpy(jr.Name, jcr->job->hdr.name, sizeof(jr.Name));
  bstrncpy(jr.Job, jcr->Job, sizeof(jr.Job));
}

// Prepares what a job needs before it can be queued. The steps depend on each other: the name and
// the open catalog come before the records, and the client record comes before the job record,
// which carries its ClientId. False means that a step failed or that the job was canceled
// meanwhile.
bool setup_job_record(DIR_JCR* jcr) {
  init_msg(jcr, jcr->messages);
  // The flag prevents a second initialisation of the same condition variable and tells
  // dird_free_jcr whether there is one to destroy.
  if (!jcr->end_condition_ready) {
    int stat = pthread_cond_init(&jcr->end_condition, nullptr);
    if (stat != 0) {
      Jmsg(jcr, MSG_FATAL, 0, "Unable to init job cond variable: ERR=%s\n", strerror(stat));
      return false;
    }
    jcr->end_condition_ready = true;
  }
  create_unique_job_name(jcr, jcr->job->hdr.name);
  // set_jcr_job_status takes the record's mutex itself.
  set_jcr_job_status(jcr, JOBSTAT_CREATED);

  Dmsg(50, "Open database\n");
  jcr->db = open_catalog(jcr, jcr->catalog);
  if (!jcr->db) return false;
  Dmsg(50, "DB opened\n");
  if (!jcr->fname) jcr->fname = get_pool_memory(PM_FNAME);
  if (!jcr->pool_origin) set_origin(jcr->pool_origin, "unknown source");
  if (is_migration_type(jcr->JobType) && !jcr->read_pool_origin) set_origin(jcr->read_pool_origin, "unknown source");
  Dmsg(500, "pool=%s (From %s)\n", jcr->pool ? jcr->pool->hdr.name : "*None*", jcr->pool_origin);

  init_jcr_job_record(jcr);
  if (!get_or_create_client_record(jcr)) return false;
  if (!db_create_job_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, MSG_FATAL, 0, "%s", db_strerror(jcr->db));
    return false;
  }
  // The catalog assigns the JobId when it creates the row; from here on the record carries it.
  jcr->JobId = jcr->job_record.JobId;
  Dmsg(100, "Created job record JobId=%d Name=%s Type=%c Level=%c\n", (int)jcr->JobId, jcr->Job,
       jcr->job_record.JobType, jcr->job_record.JobLevel);

  generate_daemon_event(jcr, "JobStart");
  return !job_canceled(jcr);
}

// False means that setup_job_record failed. A type that cannot be prepared here still returns
// true, with an error status, so run_job queues it.
bool setup_job(DIR_JCR* jcr) {
  if (!setup_job_record(jcr)) return false;
  const JobKind* kind = find_job_kind(jcr->JobType);
  if (kind && kind->prepared_at_setup) {
    // A failed preparation queues the job with its error status; job_thread
    // runs its BeforeJob scripts and ends it once, with its report.
    if (!kind->init(jcr)) set_jcr_job_status(jcr, JOBSTAT_ERROR);
  } else {
    Pmsg(0, "Unimplemented job type: %d\n", jcr->JobType);
    set_jcr_job_status(jcr, JOBSTAT_ERROR);
  }
  generate_job_event(jcr, "JobInit");
  return true;
}

// Returns the JobId once the job is queued, or 0 if set-up or queueing failed.
JobId_t run_job(DIR_JCR* jcr) {
  if (!setup_job(jcr)) return 0;
  Dmsg(200, "Add jrc to work queue\n");
  int stat = jobq_add(&job_queue, jcr);
  if (stat != 0) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not add job queue: ERR=%s\n", strerror(stat));
    return 0;
  }
  return jcr->JobId;
}

std::atomic<uint32_t> num_jobs_run{0};

void job_thread(DIR_JCR* jcr) {
  jcr->job_thread_id = pthread_self();
  num_jobs_run++;
  Dmsg(200, "=====Start Job=========\n");
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  jcr->start_time = time(nullptr);
  jcr->job_record.StartTime = jcr->start_time;
  // Kept from the first run on: start_time moves on, but a volume written
  // since this moment may hold the job's data.
  if (jcr->write_start == 0) jcr->write_start = jcr->start_time;
  JOB* job = jcr->job;
  // A max_start_delay of 0 means no limit. With 600, a job due at second 1000 that starts at 1700
  // is 700 late and is canceled.
  if (job->max_start_delay != 0 && (utime_t)(jcr->start_time - jcr->sched_time) > job->max_start_delay) {
    set_jcr_job_status(jcr, JOBSTAT_CANCELED);
    Jmsg(jcr, MSG_FATAL, 0, "Job canceled because max start delay time exceeded.\n");
  }
  if (!job->RunScripts) Dmsg(200, "Warning, job->RunScripts is empty\n");
  if (!db_update_job_start_record(jcr, jcr->db, &jcr->job_record)) {
    Jmsg(jcr, MSG_FATAL, 0, "%s", db_strerror(jcr->db));
  }
  // Runs before the status is tested, so a job that was canceled above or failed its preparation
  // still has its BeforeJob scripts run. A script that cancels the job is noticed by the test
  // below.
  run_scripts(jcr, job->RunScripts, "BeforeJob");

  if (job_canceled(jcr)) {
    end_job_early(jcr);
  } else {
    // The start time is taken again so that the time spent in the scripts is not counted in the
    // body's run, and the catalog row is updated to match.
    jcr->start_time = time(nullptr);
    jcr->job_record.StartTime = jcr->start_time;
    if (!db_update_job_start_record(jcr, jcr->db, &jcr->job_record)) {
      Jmsg(jcr, MSG_FATAL, 0, "%s", db_strerror(jcr->db));
    }
    generate_job_event(jcr, "JobRun");
    const JobKind* kind = find_job_kind(jcr->JobType);
    if (kind) {
      // A false return gets its cleanup here. After a true return this function calls no cleanup
      // and goes on to pruning, so ending a successful job is left to the kind's own run.
      if (kind->run(jcr)) {
        do_autoprune(jcr);
      } else {
        kind->cleanup(jcr, JOBSTAT_ERROR);
      }
    } else {
      Pmsg(0, "Unimplemented job type: %d\n", jcr->JobType);
      set_jcr_job_status(jcr, JOBSTAT_ERROR);
      end_job_early(jcr);
    }
    dequeue_messages(jcr);
  }
  generate_daemon_event(jcr, "JobEnd");
  Dmsg(50, "======== End Job stat=%c ==========\n", jcr->JobStatus);
}

// Looks the pool up by name, creates it if needed and looks again to learn its id. The row is
// created from jcr->pool, so that must be the resource called pool_name, or the second lookup will
// not find it. 0 means failure.
DBId_t get_or_create_pool_record(DIR_JCR* jcr, const char* pool_name) {
  POOL_DBR pr;
  memset(&pr, 0, sizeof(pr));
  bstrncpy(pr.Name, pool_name, sizeof(pr.Name));
  Dmsg(110, "get_or_create_pool=%s\n", pool_name);
  if (db_get_pool_record(jcr, jcr->db, &pr)) return pr.PoolId;
  if (create_pool(jcr, jcr->db, jcr->pool, POOL_OP_CREATE) < 0) {
    Jmsg(jcr, MSG_FATAL, 0, "Pool %s not in database. %s\n", pr.Name, db_strerror(jcr->db));
    return 0;
  }
  Jmsg(jcr, MSG_INFO, 0, "Pool %s created in database.\n", pr.Name);
  memset(&pr, 0, sizeof(pr));
  bstrncpy(pr.Name, pool_name, sizeof(pr.Name));
  if (!db_get_pool_record(jcr, jcr->db, &pr)) {
    Jmsg(jcr, MSG_FATAL, 0, "Pool %s not in database. %s\n", pr.Name, db_strerror(jcr->db));
    return 0;
  }
  return pr.PoolId;
}

// Ensures that the client has a catalog row and puts its ClientId in the job record. jcr->db must
// be open.
bool get_or_create_client_record(DIR_JCR* jcr) {
  if (!jcr->client) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not create Client record. ERR=%s\n", "the job has no Client");
    return false;
  }
  CLIENT_DBR cr;
  memset(&cr, 0, sizeof(cr));
  bstrncpy(cr.Name, jcr->client->hdr.name, sizeof(cr.Name));
  cr.AutoPrune = jcr->client->autoprune;
  cr.FileRetention = jcr->client->file_retention;
  cr.JobRetention = jcr->client->job_retention;
  pm_strcpy(jcr->client_name, jcr->client->hdr.name);
  if (!db_create_client_record(jcr, jcr->db, &cr)) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not create Client record. ERR=%s\n", db_strerror(jcr->db));
    return false;
  }
  jcr->job_record.ClientId = cr.ClientId;
  // A stored Uname fills the client's version text; an empty one leaves the earlier text alone.
  if (cr.Uname[0]) {
    if (!jcr->client_version_text) jcr->client_version_text = get_pool_memory(PM_NAME);
    pm_strcpy(jcr->client_version_text, cr.Uname);
  }
  Dmsg(100, "Created Client %s record %d\n", jcr->client->hdr.name, (int)jcr->job_record.ClientId);
  return true;
}

// Gives the job record a FileSetId. A missing digest only brings a warning, and the record then
// goes to the catalog with an empty MD5.
bool get_or_create_fileset_record(DIR_JCR* jcr) {
  FILESET* fs = jcr->fileset;
  if (!fs) {
    Jmsg(jcr, MSG_ERROR, 0, "Could not create FileSet \"%s\" record. ERR=%s\n", "", "the job has no FileSet");
    return false;
  }
  FILESET_DBR fsr;
  memset(&fsr, 0, sizeof(fsr));
  bstrncpy(fsr.FileSet, fs->hdr.name, sizeof(fsr.FileSet));
  if (fs->have_md5) {
    uint8_t digest[MD5_DIGEST_LENGTH_BYTES];
    MD5Context md5c = fs->md5_context;  // finishing a copy keeps the FileSet's own context usable
    MD5Final(digest, &md5c);
    bin_to_base64(fsr.MD5, sizeof(fsr.MD5), digest, sizeof(digest), false);
    bstrncpy(fs->md5, fsr.MD5, sizeof(fs->md5));
  } else {
    Jmsg(jcr, MSG_WARNING, 0, "FileSet MD5 digest not found.\n");
  }
  bool found = false;
  if (fs->ignore_fileset_changes) {
    // Any earlier record of this FileSet will do, whatever its digest: the
    // lookup is by name alone, or an edited FileSet would never match.
    FILESET_DBR by_name;
    memset(&by_name, 0, sizeof(by_name));
    bstrncpy(by_name.FileSet, fsr.FileSet, sizeof(by_name.FileSet));
    if (db_get_fileset_record(jcr, jcr->db, &by_name)) {
      // The earlier row replaces the whole record, so its id, creation time and digest are used,
      // while fs->md5 keeps the digest just computed.
      fsr = by_name;
      found = true;
    }
  }
  if (!found) {
    if (!db_create_fileset_record(jcr, jcr->db, &fsr)) {
      Jmsg(jcr, MSG_ERROR, 0, "Could not create FileSet \"%s\" record. ERR=%s\n", fsr.FileSet,
           db_strerror(jcr->db));
      return false;
    }
  }
  jcr->job_record.FileSetId = fsr.FileSetId;
  bstrncpy(jcr->fileset_create_time, fsr.CreateTimeText, sizeof(jcr->fileset_create_time));
  Dmsg(119, "Created FileSet %s record %u\n", fs->hdr.name, (unsigned)jcr->job_record.FileSetId);
  return true;
}

void update_job_end_record(DIR_JCR* jcr) {
  JOB_DBR& jr = jcr->job_record;
  jcr->end_time = time(nullptr);
  jr.EndTime = jcr->end_time;
  jr.JobId = jcr->JobId;
  jr.JobStatus = jcr->JobStatus;
  jr.JobFiles = jcr->JobFiles;
  jr.JobBytes = jcr->JobBytes;
  jr.VolSessionId = jcr->VolSessionId;
  jr.VolSessionTime = jcr->VolSessionTime;
  jr.JobErrors = jcr->JobErrors;
  // A missing catalog or failed update is only a warning, so the rest of the job's end can go on.
  if (!jcr->db || !db_update_job_end_record(jcr, jcr->db, &jr)) {
    Jmsg(jcr, MSG_WARNING, 0, "Error updating job record. %s\n", jcr->db ? db_strerror(jcr->db) : "no catalog");
  }
}

// The end record is written after the AfterJob scripts, so their running time counts in EndTime,
// and a status or error count changed meanwhile reaches the catalog.
void update_job_end(DIR_JCR* jcr, int status) {
  dequeue_messages(jcr);
  set_jcr_job_status(jcr, status);
  run_scripts(jcr, jcr->job->RunScripts, "AfterJob");
  update_job_end_record(jcr);
}

// Testing and setting under one lock means that of several callers exactly one gets true and may
// end the job.
bool claim_job_end(DIR_JCR* jcr) {
  jcr->lock();
  bool first = !jcr->end_claimed;
  jcr->end_claimed = true;
  jcr->unlock();
  return first;
}

// Marks the job canceled, then acts on the status it had before. A job that had not started is
// taken off the queue. For one further on, the daemons it has open connections to are told over
// new connections made through the console's own record. False means that a daemon could not be
// reached or that there was no console record to use.
bool cancel_job(UAContext* ua, DIR_JCR* jcr) {
  int old_status = jcr->JobStatus;
  set_jcr_job_status(jcr, JOBSTAT_CANCELED);
  switch (old_status) {
    case JOBSTAT_CREATED:
    case JOBSTAT_WAIT_PRIORITY:
    case JOBSTAT_WAIT_STORAGE:
    case JOBSTAT_WAIT_CLIENT:
    case JOBSTAT_WAIT_JOB_LIMIT:
    case JOBSTAT_WAIT_MAX_JOBS:
    case JOBSTAT_WAIT_START_TIME: {
      char ed1[50];
      bsendmsg(ua, "JobId %s, Job %s marked to be canceled.\n", edit_uint64(jcr->JobId, ed1), jcr->Job);
      jobq_remove(&job_queue, jcr);
      return true;
    }
    default:
      break;
  }
  if (!ua || !ua->jcr) return false;
  DIR_JCR* ctl = ua->jcr;
  auto to_console = [ua](const char* line) { bsendmsg(ua, "%s", line); };
  bool ok = true;
  if (jcr->file_bsock) {
    // The console's record borrows the job's client, so the connection goes to the right File
    // daemon. The job's own socket is left to the job.
    ctl->client = jcr->client;
    int ctl_status = ctl->JobStatus;
    if (!ctl->client ||
        !connect_to_file_daemon(ctl, 10, this_director ? this_director->fd_connect_timeout : 0, 1)) {
      bsendmsg(ua, "Failed to connect to File daemon.\n");
      ok = false;
    } else {
      Dmsg(200, "Connected to file daemon\n");
      relay_cancel_command(ctl->file_bsock, jcr->Job, to_console);
    }
    // Closes the socket even when connecting failed after it was opened.
    if (ctl->file_bsock) {
      bnet_close(ctl->file_bsock);
      ctl->file_bsock = nullptr;
    }
    keep_control_status(ctl, ctl_status);
  }
  // The Storage daemon is told even when the File daemon could not be: its
  // job would otherwise keep its device reserved.
  if (jcr->store_bsock) {
    // The Storage daemon to tell is the one the job reads from if it has a read list, else the one
    // it writes to. A console record with a list of its own keeps it and changes just its choice;
    // otherwise it takes a copy of the job's.
    if (ctl->write_storages) {
      USTORE store{jcr->read_storages ? jcr->rstore : jcr->wstore, "Job resource"};
      set_wstorage(ctl, &store);
    } else {
      copy_wstorage(ctl, jcr->read_storages ? jcr->read_storages : jcr->write_storages, "Job resource");
    }
    int ctl_status = ctl->JobStatus;
    if (!cancel_storage_daemon_job(ctl, jcr->Job, 10, this_director ? this_director->sd_connect_timeout : 0, 1,
                                   to_console)) {
      bsendmsg(ua, "Failed to connect to Storage daemon.\n");
      ok = false;
    }
    keep_control_status(ctl, ctl_status);
  }
  return ok;
}

// Starts the extra jobs listed in run_cmds. An entry "Copy level=Full" becomes "run Copy
// level=Full cloned=yes"; a job already marked as cloned returns at once, which keeps clones from
// starting clones without end.
void create_clones(DIR_JCR* jcr) {
  JOB* job = jcr->job;
  Dmsg(900, "cloned=%d run_cmds=%p\n", jcr->cloned, (void*)(job ? job->run_cmds : nullptr));
  if (jcr->cloned || !job || !job->run_cmds || job->run_cmds->size() == 0) return;
  // One batch console context for the job: nobody is there to answer.
  UAContext* ua = new_ua_context(jcr);
  ua->batch = true;
  ua->catalog = jcr->catalog;
  for (int i = 0; i < job->run_cmds->size(); i++) {
    std::string line = expand_job_text(jcr, (const char*)job->run_cmds->get(i));
    pm_strcpy(ua->cmd, ("run " + line + " cloned=yes").c_str());
    Dmsg(900, "=============== Clone cmd=%s\n", ua->cmd);
    parse_ua_args(ua);
    int JobId = run_cmd(ua, ua->cmd);
    if (JobId != 0) {
      Jmsg(jcr, MSG_INFO, 0, "Clone JobId %d started.\n", JobId);
    } else {
      // A clone that fails to start does not stop the loop; the remaining entries are still tried.
      jcr->failed_clones++;  // the job's report says so
      Jmsg(jcr, MSG_ERROR, 0, "Could not start clone job.\n");
    }
  }
  close_db(ua);
  free_ua_context(ua);
}

// Each field is nulled once released, so dird_free_jcr can run this on a record that has already
// been through it.
void dird_free_jcr_pointers(DIR_JCR* jcr) {
  bfree_and_null(jcr->sd_auth_key);
  bfree_and_null(jcr->where);
  if (jcr->file_bsock) {
    Dmsg(200, "Close File bsock\n");
    bnet_close(jcr->file_bsock);
    jcr->file_bsock = nullptr;
  }
  if (jcr->store_bsock) {
    Dmsg(200, "Close Store bsock\n");
    bnet_close(jcr->store_bsock);
    jcr->store_bsock = nullptr;
  }
  if (jcr->fname) Dmsg(200, "Free JCR fname\n");
  free_pool_field(jcr->fname);
  bfree_and_null(jcr->bootstrap_file);
  free_pool_field(jcr->client_version_text);
  free_pool_field(jcr->attr);
  bfree_and_null(jcr->ar);
}

// The free routine that new_dir_jcr hands to new_jcr. The resources the record points to, such as
// job, client and pool, are not freed, since it does not own them.
void dird_free_jcr(JCR* j) {
  DIR_JCR* jcr = dir_jcr(j);
  Dmsg(200, "Start dird free_jcr\n");
  dird_free_jcr_pointers(jcr);
  if (jcr->end_condition_ready) {
    pthread_cond_destroy(&jcr->end_condition);
    jcr->end_condition_ready = false;
  }
  // Closing the handle also ends the job's attribute batch, if one is still open.
  if (jcr->db) {
    db_close_database(jcr, jcr->db);
    jcr->db = nullptr;
  }
  forget_job_catalog_state(jcr);
  // The batch handle is separate from jcr->db and needs its own close.
  if (jcr->db_batch) {
    db_close_database(jcr, jcr->db_batch);
    jcr->db_batch = nullptr;
  }
  if (jcr->stime) Dmsg(200, "Free JCR stime\n");
  free_pool_field(jcr->stime);
  free_pool_field(jcr->fname);
  free_pool_field(jcr->pool_origin);
  free_pool_field(jcr->read_pool_origin);
  free_pool_field(jcr->read_storage_origin);
  free_pool_field(jcr->write_storage_origin);
  free_rwstorage(jcr);
  Dmsg(200, "End dird free_jcr\n");
}
