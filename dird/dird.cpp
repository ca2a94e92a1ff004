// Director daemon: WyvornMain, resource checks with JobDefs inheritance, catalog preparation, reload and terminate.
#include "dird/dird.h"
#include "dird/console/ua_server.h"

#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dird/dir_jcr.h"
#include "dird/expand.h"
#include "dird/job.h"
#include "dird/job_kinds.h"
#include "dird/pool_record.h"
#include "dird/run_conf.h"
#include "dird/scheduler.h"
#include "dird/console/ua.h"
#include "lib/address_conf.h"
#include "lib/btime.h"
#include "lib/config_ready.h"
#include "lib/daemon.h"
#include "lib/edit.h"
#include "lib/pidfile.h"
#include "lib/signals.h"
#include "lib/tls.h"
#include "lib/version.h"
#include "lib/watchdog.h"

// Starts, configures, runs and stops the Director. WyvornMain reads the options and the
// configuration, has check_resources validate it and prepare the catalogs, then hands jobs from
// the scheduler to run_job until a shut-down begins or a job named with -r has ended.
// reload_config swaps the configuration under running jobs: the old resource lists move to a slot
// of reload_table and are freed when the slot's count of jobs and holds reaches zero. Where both
// are taken, the job lock comes before the resource lock. terminate_dird first stops the threads,
// then frees what they were reading.
DIRECTOR* this_director = nullptr;
char* config_file = nullptr;
int32_t fd_connect_time_limit = 0;
int32_t sd_connect_time_limit = 0;

namespace {

// A slot's index is also its bit number in the 32-bit reload_slots of jobs and holds, so this
// cannot exceed 32; hold_configuration_of asserts it.
constexpr int MAX_RELOAD = 32;
// At shut-down, the longest wait for each of: console sessions to end,
// cancels to reach the daemons, jobs to end once canceled.
constexpr int kShutdownWaitMs = 10000;
constexpr const char* DEFAULT_CONFIG_FILE = "wyvorn-dir.conf";

// A replaced configuration that still has jobs running under it.
struct RELOAD_ENTRY {
  // ConfigHold objects are counted here too, one for each hold registered when the reload took
  // place.
  int job_count;  // jobs still running under it
  RES** res_tab;  // its list heads, null when the slot is free
};

// Entries are changed under the job lock. An entry is in use while its res_tab is set, whatever
// its count says.
RELOAD_ENTRY reload_table[MAX_RELOAD];
// Holds on the configuration besides the job records; under the job lock.
// Never destroyed: a detached console session may release its hold while
// the process exits.
std::set<ConfigHold*>& g_config_holds = *new std::set<ConfigHold*>;
// Taken with try_to_lock, so a second request is turned away instead of waiting for the first.
std::mutex g_reload_mutex;              // one reload at a time
char* run_job_name = nullptr;
bool test_config = false;
bool background = true;

// Counts the calls of terminate_dird: the first one does the work and a later one ends the process
// at once. The main loop reads it to learn that a shut-down has begun.
std::atomic<int> g_terminate_entries{0};
std::mutex g_main_mutex;                // the main loop parks here when terminating
std::condition_variable g_main_cv;
// Guarded by g_main_mutex, like the two variables below. terminate_dird waits for the main thread
// only if this is set.
bool g_main_started = false;           // WyvornMain runs on g_main_thread
pthread_t g_main_thread;
bool g_main_parked = false;             // the main thread touches nothing any more

void usage() {
  fprintf(stderr,
          "Version: %s (%s)\n\n"
          "Usage: dird [-f -s] [-c config_file] [-d debug_level] [config_file]\n"
          "       -c <file>   set configuration file to file\n"
          "       -dnn        set debug level to nn\n"
          "       -f          run in foreground (for debugging)\n"
          "       -g          groupid\n"
          "       -r <job>    run <job> now\n"
          "       -s          no signals\n"
          "       -t          test - read configuration and exit\n"
          "       -u          userid\n"
          "       -v          verbose user messages\n"
          "       -?          print this message.\n"
          "\n",
          WYVORN_VERSION, WYVORN_RELEASE_DATE);
  exit(1);
}

// The port is part of what identifies the pid and state files, so the calls that create, read and
// delete them all take it from here. It is 0 when no Director resource is known.
int first_port() { return this_director ? get_first_port_host_order(this_director->addresses) : 0; }

// ---- TLS rules ------------------------------------------------------------

struct TlsSettings {
  const char* kind;      // "Director", "Storage", "Console", "File daemon"
  const char* name;
  // enable, require and ctx point into the resource itself, so apply_tls_rules writes its results
  // straight into the configuration.
  bool* enable;
  bool* require;
  bool verify_peer;
  // True for Director and Console resources, which need their own certificate and key. False for
  // Storage and Client resources, where a CA file or directory is what must be given.
  bool needs_cert_and_key;
  const char* ca_file;
  const char* ca_dir;
  const char* cert;
  const char* key;
  const char* dh_file;
  TLS_CONTEXT** ctx;
};

// OK is shared by all checks of one configuration and is only ever turned false here. The checks
// go on after an error, so one run reports the problems of many resources together.
void apply_tls_rules(const TlsSettings& t, bool& OK) {
  // Requiring TLS implies enabling it, and this is written back to the resource; without it a
  // resource with only the require directive would return on the next line with no context.
  if (*t.require) *t.enable = true;
  if (!*t.enable) return;
  bool make = true;
  if (t.needs_cert_and_key) {
    if (!t.cert) {
      Jmsg(nullptr, MSG_FATAL, 0, "\"TLS Certificate\" file not defined for %s \"%s\" in %s.\n", t.kind, t.name,
           config_file);
      OK = false;
    }
    if (!t.key) {
      Jmsg(nullptr, MSG_FATAL, 0, "\"TLS Key\" file not defined for %s \"%s\" in %s.\n", t.kind, t.name,
           config_file);
      OK = false;
    }
    if (!t.ca_file && !t.ca_dir && t.verify_peer) {
      Jmsg(nullptr, MSG_FATAL, 0,
           "Neither \"TLS CA Certificate\" or \"TLS CA Certificate Dir\" are defined for %s \"%s\" in %s. At "
           "least one CA certificate store is required when using \"TLS Verify Peer\".\n",
           t.kind, t.name, config_file);
      OK = false;
      make = false;
    }
  } else if (!t.ca_file && !t.ca_dir) {
    Jmsg(nullptr, MSG_FATAL, 0,
         "Neither \"TLS CA Certificate\" or \"TLS CA Certificate Dir\" are defined for %s \"%s\" in %s.\n", t.kind,
         t.name, config_file);
    OK = false;
  }
  // An error found earlier, even in another resource, also stops here: no context is built for a
  // configuration that will be refused anyway.
  if (!OK || !make) return;
  *t.ctx = new_tls_context(t.ca_file, t.ca_dir, t.cert, t.key, nullptr, nullptr, t.dh_file, t.verify_peer);
  if (!*t.ctx) {
    Jmsg(nullptr, MSG_FATAL, 0, "Failed to initialize TLS context for %s \"%s\" in %s.\n", t.kind, t.name,
         config_file);
    OK = false;
  }
}

// ---- JobDefs inheritance --------------------------------------------------

enum class FieldKind { None, String, Reference, Int32, Int64, Bool };

}  // namespace

// The Director's own store routines whose values JobDefs pass on.
void store_jobtype(LEX* lc, RES_ITEM* item, int index, int pass);
void store_level(LEX* lc, RES_ITEM* item, int index, int pass);
void store_replace(LEX* lc, RES_ITEM* item, int index, int pass);

namespace {

// Derives a field's type from the parser routine that fills it, which decides how many bytes are
// copied and whether a string is duplicated. A routine not listed gives None and its field is not
// inherited by the general loop, so a new kind of directive must be added here to pass from
// JobDefs to Jobs.
FieldKind field_kind(STORE_ROUTINE r) {
  if (r == store_str || r == store_dir) return FieldKind::String;
  if (r == store_res) return FieldKind::Reference;
  // Fields filled by these routines must be exactly 32 bits wide, because the copy moves four
  // bytes.
  if (r == store_bit || r == store_pint || r == store_jobtype || r == store_level || r == store_replace)
    return FieldKind::Int32;
  if (r == store_time || r == store_size || r == store_int64) return FieldKind::Int64;
  if (r == store_bool) return FieldKind::Bool;
  return FieldKind::None;  // name, description, run lines, selection type, RunScripts, storage list
}

// Fills what a Job leaves unset from its JobDefs. Storage lists and RunScripts are handled first,
// since field_kind answers None for them; the other fields are copied by their offset in the
// record. It must run before check_job_required, which counts inherited values as given.
void inherit_from_jobdefs(JOB* job, JOB* def) {
  if (def->storage && !job->storage) {
    // The Job gets a list of its own, but the STORE objects in it are shared, hence a list that
    // does not own its items.
    job->storage = new alist(10, not_owned_by_alist);
    for (int i = 0; i < def->storage->size(); i++) job->storage->append(def->storage->get(i));
  }
  // Scripts are added, not replaced: a Job with one script and JobDefs with two ends up with
  // three. Each is copied, so the two resources do not share a script object.
  if (def->RunScripts) {
    if (!job->RunScripts) job->RunScripts = new alist(10, not_owned_by_alist);
    for (int i = 0; i < def->RunScripts->size(); i++) {
      job->RunScripts->append(copy_runscript(static_cast<RUNSCRIPT*>(def->RunScripts->get(i))));
    }
  }
  const RES_TABLES* tables = get_res_tables();
  // The targets in job_items point into the parser's buffer, so subtracting its address gives a
  // field's offset in any JOB. A target 200 bytes past the base means byte 200 of both job and
  // def.
  char* base = reinterpret_cast<char*>(tables->parse_buffer);
  RES_ITEM* items = job_items;
  for (int i = 0; items[i].keyword; i++) {
    Dmsg(1400, "Job \"%s\", field \"%s\" bit=%d def=%d\n", job->hdr.name, items[i].keyword,
         res_bit_is_set(i, job->hdr.items_present), res_bit_is_set(i, def->hdr.items_present));
    // The bit number is the index in job_items, the same for both records. A directive the Job
    // sets itself wins, even if its value is zero or false; one missing from the JobDefs too is
    // left alone.
    if (res_bit_is_set(i, job->hdr.items_present) || !res_bit_is_set(i, def->hdr.items_present)) continue;
    FieldKind kind = field_kind(items[i].store_routine);
    if (kind == FieldKind::None) continue;
    Dmsg(400, "Job \"%s\", field \"%s\": getting default.\n", job->hdr.name, items[i].keyword);
    size_t offset = (size_t)(reinterpret_cast<char*>(items[i].target) - base);
    char* to = reinterpret_cast<char*>(job) + offset;
    char* from = reinterpret_cast<char*>(def) + offset;
    switch (kind) {
      case FieldKind::String: {
        char** dst = reinterpret_cast<char**>(to);
        char* src = *reinterpret_cast<char**>(from);
        if (*dst) Pmsg(0, "Hey something is wrong. p=0x%lu\n", (unsigned long)(uintptr_t)*dst);
        // The record frees its strings with bfree: the copy is smart-allocated
        // and owned by the Job alone.
        bfree(*dst);
        *dst = src ? bstrdup(src) : nullptr;
        Dmsg(400, "Job \"%s\", field \"%s\" def_svalue=%s item %d offset=%u\n", job->hdr.name, items[i].keyword,
             src ? src : "", i, (unsigned)offset);
        break;
      }
      // Only the pointer is copied: the Job and its JobDefs then refer to the same resource.
      case FieldKind::Reference: {
        void** dst = reinterpret_cast<void**>(to);
        if (*dst) Pmsg(0, "Hey something is wrong. p=0x%lu\n", (unsigned long)(uintptr_t)*dst);
        *dst = *reinterpret_cast<void**>(from);
        Dmsg(400, "Job \"%s\", field \"%s\" item %d offset=%u\n", job->hdr.name, items[i].keyword, i,
             (unsigned)offset);
        break;
      }
      case FieldKind::Int32:
        memcpy(to, from, sizeof(int32_t));
        Dmsg(400, "Job \"%s\", field \"%s\" def_ivalue=%d item %d offset=%u\n", job->hdr.name, items[i].keyword,
             *reinterpret_cast<int32_t*>(from), i, (unsigned)offset);
        break;
      case FieldKind::Int64:
        memcpy(to, from, sizeof(int64_t));
        Dmsg(400, "Job \"%s\", field \"%s\" def_lvalue=%lld item %d offset=%u\n", job->hdr.name, items[i].keyword,
             (long long)*reinterpret_cast<int64_t*>(from), i, (unsigned)offset);
        break;
      case FieldKind::Bool:
        *to = *from;
        Dmsg(400, "Job \"%s\", field \"%s\" def_bvalue=%d item %d offset=%u\n", job->hdr.name, items[i].keyword,
             *from, i, (unsigned)offset);
        break;
      case FieldKind::None:
        break;
    }
    // Marks the field as present, so a required directive given only in the JobDefs passes
    // check_job_required.
    set_res_bit(i, job->hdr.items_present);
  }
}

// A limit of 0 jobs at once passes the parser but would keep every job
// waiting for ever.
void check_max_concurrent_jobs(const char* kind, const char* name, uint32_t limit, bool& OK) {
  if (limit > 0) return;
  Jmsg(nullptr, MSG_FATAL, 0,
       "\"Maximum Concurrent Jobs\" of %s \"%s\" is 0: no job could ever run. It must be 1 or more.\n", kind,
       name);
  OK = false;
}

// Reports every missing required directive of the Job instead of stopping at the first, and relies
// on the presence bits that inherit_from_jobdefs has completed.
void check_job_required(JOB* job, bool& OK) {
  RES_ITEM* items = job_items;
  for (int i = 0; items[i].keyword; i++) {
    // The index is used as a bit number in items_present, so the limit is tested before the bit is
    // looked up.
    if (i >= RES_ITEMS_LIMIT) {
      Emsg(MSG_ERROR_EXIT, 0, "Too many items in Job resource\n");
      OK = false;
      return;
    }
    if ((items[i].flags & RI_REQUIRED) && !res_bit_is_set(i, job->hdr.items_present)) {
      Jmsg(nullptr, MSG_FATAL, 0, "\"%s\" directive in Job \"%s\" resource is required, but not found.\n",
           items[i].keyword, job->hdr.name);
      OK = false;
    }
  }
  // Storage may come from the Job, its JobDefs or its Pool, so no single directive can be marked
  // required; the Job fails only when neither it nor its Pool has a list.
  if (!job->storage && (!job->pool || !job->pool->storage)) {
    Jmsg(nullptr, MSG_FATAL, 0, "No storage specified in Job \"%s\" nor in Pool.\n", job->hdr.name);
    OK = false;
  }
}

// ---- Catalog preparation --------------------------------------------------

// Pools, Storages and Counters of the configuration in one opened catalog.
void prepare_catalog(CATALOG* catalog, B_DB* db) {
  POOL* pool;
  // Passing null to GetNextRes gives the first resource of the type, and passing a resource gives
  // the one after it. The loops over resources below work the same way.
  for (pool = nullptr; (pool = (POOL*)GetNextRes(DIR_RES_POOL, (RES*)pool));) {
    create_pool(nullptr, db, pool, POOL_OP_UPDATE);
  }
  STORE* store;
  for (store = nullptr; (store = (STORE*)GetNextRes(DIR_RES_STORAGE, (RES*)store));) {
    if (store->media_type) {
      MEDIATYPE_DBR mtr;
      memset(&mtr, 0, sizeof(mtr));
      bstrncpy(mtr.MediaType, store->media_type, sizeof(mtr.MediaType));
      mtr.ReadOnly = 0;
      db_create_mediatype_record(nullptr, db, &mtr);
    }
    STORAGE_DBR sr;
    memset(&sr, 0, sizeof(sr));
    bstrncpy(sr.Name, store->hdr.name, sizeof(sr.Name));
    sr.AutoChanger = store->autochanger;
    // The row's id is kept in the resource, where update slots reads it for its queries. A row
    // that already existed is updated, so a changed autochanger setting reaches the catalog.
    if (db_create_storage_record(nullptr, db, &sr)) {
      store->StorageId = sr.StorageId;
      if (!sr.created) db_update_storage_record(nullptr, db, &sr);
    }
  }
  COUNTER* counter;
  for (counter = nullptr; (counter = (COUNTER*)GetNextRes(DIR_RES_COUNTER, (RES*)counter));) {
    // A counter is created only in the catalog it names, and only once. Those still not created
    // after all catalogs are done get their minimum value in check_resources.
    if (counter->created || counter->catalog != catalog) continue;
    COUNTER_DBR cr;
    counter_dbr_from_res(counter, counter->min_value, &cr);
    if (db_create_counter_record(nullptr, db, &cr)) {
      counter->current_value = cr.CurrentValue;
      counter->created = true;
      Dmsg(100, "Create counter %s val=%d\n", counter->hdr.name, counter->current_value);
    }
  }
}

// Called with the job lock held. A slot whose lists are already gone only has its count reset, and
// clearing res_tab is what makes the slot available to a later reload.
void free_reload_slot(int table) {
  if (reload_table[table].res_tab) {
    Dmsg(100, "Freeing resources for table %d\n", table);
    free_saved_resources(reload_table[table].res_tab);
  } else {
    Dmsg(100, "res_tab for table %d already released.\n", table);
  }
  reload_table[table].res_tab = nullptr;
  reload_table[table].job_count = 0;
}

// Runs at the end of a job counted in a slot; ctx carries the slot's index itself, not a pointer.
// The locks are taken in the same order as in reload_config, since the opposite order could
// deadlock with it.
void reload_job_end_cb(JCR* jcr, void* ctx) {
  int table = (int)(intptr_t)ctx;
  lock_jobs();
  LockRes();
  Dmsg(100, "reload job_end JobId=%d table=%d cnt=%d\n", (int)jcr->JobId, table, reload_table[table].job_count);
  // With three jobs counted, the first two ends leave 2 and 1, and the third frees the old
  // configuration.
  if (--reload_table[table].job_count <= 0) free_reload_slot(table);
  UnlockRes();
  unlock_jobs();
}

// Copies the limits out of the Director resource, so it has to be called again whenever
// this_director changes.
void set_connect_limits() {
  fd_connect_time_limit = (int32_t)this_director->fd_connect_timeout;
  sd_connect_time_limit = (int32_t)this_director->sd_connect_timeout;
}

// One Job row still in a running state: JobId, unique name, status letter.
struct UnfinishedJob {
  uint32_t JobId;
  std::string Job;
  char JobStatus;
};

// Collects rows for fail_unfinished_jobs_in. A row with a null in one of its three columns is
// skipped, since the columns are turned into numbers and strings unchecked.
int unfinished_job_handler(void* ctx, int num_fields, char** row) {
  if (num_fields < 3 || !row[0] || !row[1] || !row[2]) return 0;
  static_cast<std::vector<UnfinishedJob>*>(ctx)->push_back(
      {(uint32_t)strtoul(row[0], nullptr, 10), row[1], row[2][0]});
  return 0;
}

// Marks failed the rows of one catalog whose Job is one of this
// configuration's Jobs kept on that catalog and whose status is not final.
void fail_unfinished_jobs_in(CATALOG* catalog, B_DB* db) {
  char now[50];
  bstrutime(now, sizeof(now), time(nullptr));
  JOB* job;
  for (job = nullptr; (job = (JOB*)GetNextRes(DIR_RES_JOB, (RES*)job));) {
    // A Job is kept on its Client's catalog. One without a Client gives null here, which matches
    // no catalog, so it is skipped.
    CATALOG* of_job = job->client ? job->client->catalog : nullptr;
    if (of_job != catalog) continue;
    std::string name = job->hdr.name;
    // Escaping can double each character and adds a terminating zero: a name of 10 characters
    // needs up to 21 bytes.
    std::vector<char> esc(2 * name.size() + 1);
    db_escape_string(nullptr, db, esc.data(), name.c_str(), (int)name.size());
    POOL_MEM query;
    Mmsg(query,
         "SELECT JobId,Job,JobStatus FROM Job WHERE Name='%s' AND "
         "JobStatus IN ('C','R','B','S','F','M','m','t','p','s','c','j','d')",
         esc.data());
    // The rows are gathered first and updated after the query is over, so no update runs from
    // inside the result handler.
    std::vector<UnfinishedJob> rows;
    if (!db_sql_query(db, query.c_str(), unfinished_job_handler, &rows)) {
      Jmsg(nullptr, MSG_ERROR, 0, "Could not look for unfinished jobs in Catalog \"%s\": %s\n", catalog->hdr.name,
           db_strerror(db));
      return;
    }
    for (const UnfinishedJob& u : rows) {
      char ed1[50];
      // Repeating the status just read in the WHERE clause leaves a row alone if its status has
      // changed since the SELECT.
      Mmsg(query, "UPDATE Job SET JobStatus='f',EndTime='%s' WHERE JobId=%s AND JobStatus='%c'", now,
           edit_uint64(u.JobId, ed1), u.JobStatus);
      if (!db_sql_query(db, query.c_str(), nullptr, nullptr)) {
        Jmsg(nullptr, MSG_ERROR, 0, "Could not mark JobId %s failed: %s\n", ed1, db_strerror(db));
        continue;
      }
      Jmsg(nullptr, MSG_ERROR, 0,
           "JobId %s, Job %s was left with status '%c' by an earlier run of this Director: marked failed.\n", ed1,
           u.Job.c_str(), u.JobStatus);
    }
  }
}

// Called on the signal thread. The shut-down runs on a thread of its own, so
// that the signal thread stays free: a second signal then exits at once.
void terminate_signal(int sig) {
  // exchange returns the earlier value, so exactly one signal sees false and starts the shut-down,
  // even if two arrive together.
  static std::atomic<bool> signaled{false};
  if (signaled.exchange(true)) _exit(1);
  // The thread is detached because nobody joins it: terminate_dird ends the process and does not
  // return.
  std::thread([sig] { terminate_dird(sig); }).detach();
}

// Tells the program hosting the Director (the Windows service shell) that
// the configuration cannot be used, then ends it with the same words.
[[noreturn]] void config_unusable() {
  std::string why = std::string("Please correct configuration file: ") + config_file;
  // The host is told before the message is issued, because a MSG_ERROR_EXIT message is meant to
  // end the process.
  report_config_ready(false, why.c_str());
  Emsg(MSG_ERROR_EXIT, 0, "%s\n", why.c_str());
  exit(1);
}

}  // namespace

// Validates the parsed configuration and brings it into use. Errors only clear OK, so the later
// checks still run and report; the catalogs are written and the message handling switched only if
// OK is still true at the end. It sets this_director even when it fails, which is why
// reload_config puts the old pointer back.
bool check_resources() {
  bool OK = true;
  bool have_working_directory = false;
  ResLockGuard guard(__FILE__, __LINE__);

  JOB* job = (JOB*)GetNextRes(DIR_RES_JOB, nullptr);
  this_director = (DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr);
  if (!this_director) {
    Jmsg(nullptr, MSG_FATAL, 0, "No Director resource defined in %s\nWithout that I don't know who I am :-(\n",
         config_file);
    OK = false;
  } else {
    // The catalog, pid and state files live there: without it nothing works,
    // and a catalog must never be made in whatever folder the daemon started in.
    if (!set_working_directory(this_director->working_directory)) {
      Jmsg(nullptr, MSG_FATAL, 0, "Working Directory \"%s\" of Director \"%s\" is not an existing directory.\n",
           this_director->working_directory ? this_director->working_directory : "", this_director->hdr.name);
      OK = false;
    } else {
      have_working_directory = true;
    }
    if (!this_director->messages) {
      // Without a Messages directive the Director takes the first Messages resource of the
      // configuration.
      this_director->messages = (MSGS*)GetNextRes(DIR_RES_MESSAGES, nullptr);
      if (!this_director->messages) {
        Jmsg(nullptr, MSG_FATAL, 0, "No Messages resource defined in %s\n", config_file);
        OK = false;
      }
    }
    // Asking for the resource after the current one finds a second Director, if there is one.
    if (GetNextRes(DIR_RES_DIRECTOR, (RES*)this_director)) {
      Jmsg(nullptr, MSG_FATAL, 0, "Only one Director resource permitted in %s\n", config_file);
      OK = false;
    }
    DIRECTOR* d = this_director;
    apply_tls_rules({"Director", d->hdr.name, &d->tls_enable, &d->tls_require, d->tls_verify_peer, true,
                     d->tls_ca_certificate_file, d->tls_ca_certificate_dir, d->tls_certificate, d->tls_key,
                     d->tls_dh_file, &d->tls_context},
                    OK);
  }
  if (!job) {
    Jmsg(nullptr, MSG_FATAL, 0, "No Job records defined in %s\n", config_file);
    OK = false;
  }
  // Inheritance is a pass of its own over the Jobs, finished before the checks below look at
  // required directives and job limits.
  for (job = nullptr; (job = (JOB*)GetNextRes(DIR_RES_JOB, (RES*)job));) {
    if (job->jobdefs) inherit_from_jobdefs(job, job->jobdefs);
  }
  for (job = nullptr; (job = (JOB*)GetNextRes(DIR_RES_JOB, (RES*)job));) {
    check_job_required(job, OK);
    check_max_concurrent_jobs("Job", job->hdr.name, job->max_concurrent_jobs, OK);
  }
  if (this_director) {
    check_max_concurrent_jobs("Director", this_director->hdr.name, this_director->max_concurrent_jobs, OK);
  }

  STORE* store;
  for (store = nullptr; (store = (STORE*)GetNextRes(DIR_RES_STORAGE, (RES*)store));) {
    check_max_concurrent_jobs("Storage", store->hdr.name, store->max_concurrent_jobs, OK);
    // Peer verification is fixed to true here and for Clients, while Director and Console
    // resources carry their own setting. The null is the DH file, which these two kinds do not
    // pass.
    apply_tls_rules({"Storage", store->hdr.name, &store->tls_enable, &store->tls_require, true, false,
                     store->tls_ca_certificate_file, store->tls_ca_certificate_dir, store->tls_certificate,
                     store->tls_key, nullptr, &store->tls_context},
                    OK);
  }
  CONSOLE* cons;
  for (cons = nullptr; (cons = (CONSOLE*)GetNextRes(DIR_RES_CONSOLE, (RES*)cons));) {
    apply_tls_rules({"Console", cons->hdr.name, &cons->tls_enable, &cons->tls_require, cons->tls_verify_peer, true,
                     cons->tls_ca_certificate_file, cons->tls_ca_certificate_dir, cons->tls_certificate,
                     cons->tls_key, cons->tls_dh_file, &cons->tls_context},
                    OK);
  }
  CLIENT* client;
  for (client = nullptr; (client = (CLIENT*)GetNextRes(DIR_RES_CLIENT, (RES*)client));) {
    check_max_concurrent_jobs("Client", client->hdr.name, client->max_concurrent_jobs, OK);
    apply_tls_rules({"File daemon", client->hdr.name, &client->tls_enable, &client->tls_require, true, false,
                     client->tls_ca_certificate_file, client->tls_ca_certificate_dir, client->tls_certificate,
                     client->tls_key, nullptr, &client->tls_context},
                    OK);
  }

  // Every catalog must open. Records are written only into the catalogs of
  // a configuration that passed every check, so a refused configuration
  // leaves the catalogs as they were. Without the Director's working
  // directory a file catalog would be made wherever the daemon started:
  // none is opened then.
  std::vector<std::pair<CATALOG*, B_DB*>> opened;
  CATALOG* catalog;
  for (catalog = nullptr;
       have_working_directory && (catalog = (CATALOG*)GetNextRes(DIR_RES_CATALOG, (RES*)catalog));) {
    B_DB* db = db_init_database(nullptr, catalog->db_name, catalog->db_user, catalog->db_password,
                                catalog->db_address, catalog->db_port, catalog->db_socket,
                                catalog->multiple_connections,
                                this_director ? this_director->working_directory : nullptr);
    // The handle can exist although the open failed. It is then used for the error text and closed
    // here, because it never enters opened and the closing loop below would miss it.
    if (!db || !db_open_database(nullptr, db)) {
      Jmsg(nullptr, MSG_FATAL, 0, "Could not open Catalog \"%s\", database \"%s\".\n", catalog->hdr.name,
           catalog->db_name);
      if (db) {
        Jmsg(nullptr, MSG_FATAL, 0, "%s", db_strerror(db));  // the text ends with its line end
        db_close_database(nullptr, db);
      }
      OK = false;
      continue;
    }
    opened.emplace_back(catalog, db);
  }
  if (OK) {
    for (auto& [cat, db] : opened) prepare_catalog(cat, db);
    COUNTER* counter;
    // Counters that got no catalog row start at their minimum; the others keep the value set by
    // prepare_catalog.
    for (counter = nullptr; (counter = (COUNTER*)GetNextRes(DIR_RES_COUNTER, (RES*)counter));) {
      if (!counter->created) counter->current_value = counter->min_value;
    }
  }
  for (auto& [cat, db] : opened) db_close_database(nullptr, db);

  // Messages move to the new destinations only after every check has passed, so a refused reload
  // leaves the running Director's message handling as it was.
  if (OK) {
    close_msg(nullptr);
    init_msg(nullptr, this_director->messages);
  }
  return OK;
}

// Returns true only if the new configuration is in use. Both locks are held from saving the old
// lists until the jobs are counted, so no reader of the resources that takes the lock sees a
// half-built configuration. The argument is not used.
bool reload_config(int) {
  std::unique_lock<std::mutex> only_one(g_reload_mutex, std::try_to_lock);
  if (!only_one.owns_lock()) {
    Jmsg(nullptr, MSG_WARNING, 0, "Already reloading. Request ignored.\n");
    return false;
  }
  bool taken = false;
  lock_jobs();
  LockRes();
  int table = -1;
  for (int i = 0; i < MAX_RELOAD; i++) {
    if (!reload_table[i].res_tab) {
      table = i;
      break;
    }
  }
  // With 32 replaced configurations still held, another reload is refused until a job or hold
  // releases one of them.
  if (table < 0) {
    Jmsg(nullptr, MSG_ERROR, 0, "Too many open reload requests. Request ignored.\n");
  } else {
    Dmsg(100, "Reload_config njobs=%d\n", job_count());
    DIRECTOR* old_director = this_director;
    // The old lists are set aside before parsing, because parse_config builds the new resources in
    // the same global tables.
    reload_table[table].res_tab = save_config_resources();
    reload_table[table].job_count = 0;
    Dmsg(100, "Saved old config in table %d\n", table);
    // Errors are reported with MSG_ERROR, not with the MSG_ERROR_EXIT used at startup: a mistake
    // in the file must not stop a Director that has jobs running.
    bool ok = parse_config(config_file, nullptr, MSG_ERROR);
    Dmsg(100, "Reloaded config file\n");
    if (ok && check_resources()) {
      invalidate_schedules();
      JCR* jcr;
      foreach_jcr(jcr) {
        if (jcr->JobType != JOBTYPE_SYSTEM) {
          reload_table[table].job_count++;
          // The bit and the count go together: the bit records that this job has its share in the
          // slot, so hold_configuration_of can pass it on. A job that lives through reloads into
          // slots 0 and 1 carries the value 3 and is counted in both.
          dir_jcr(jcr)->reload_slots |= 1u << table;
          job_end_push(jcr, reload_job_end_cb, (void*)(intptr_t)table);
        }
      }
      endeach_jcr(jcr);
      for (ConfigHold* hold : g_config_holds) {
        reload_table[table].job_count++;
        hold->reload_slots |= 1u << table;
      }
      taken = true;
    } else {
      Jmsg(nullptr, MSG_ERROR, 0, "Please correct configuration file: %s\n", config_file);
      Jmsg(nullptr, MSG_ERROR, 0, "Resetting previous configuration.\n");
      // The refused configuration was never used: free it now and put the
      // running one back as it was.
      RES** refused = save_config_resources();
      restore_config_resources(reload_table[table].res_tab);
      reload_table[table].res_tab = nullptr;
      free_saved_resources(refused);
      this_director = old_director;
    }
    // check_resources may have switched to the working directory of a configuration that was then
    // refused, so the directory is set again from the Director now in force.
    set_working_directory(this_director->working_directory);
    set_connect_limits();
    Dmsg(0, "Director's configuration file reread.\n");
    // With no job or hold counted, no callback would ever free the slot, so it is freed at once.
    if (taken && reload_table[table].job_count == 0) free_reload_slot(table);
  }
  UnlockRes();
  unlock_jobs();
  return taken;
}

int reload_slots_in_use() {
  lock_jobs();
  int n = 0;
  for (auto& slot : reload_table) n += slot.res_tab != nullptr;
  unlock_jobs();
  return n;
}

// Gives one job the same holds on replaced configurations as another, for a job that uses
// resources taken from it. The job that is copied from must still have its holds at the time of
// the call.
void hold_configuration_of(DIR_JCR* from, DIR_JCR* to) {
  static_assert(MAX_RELOAD <= 32, "reload_slots has one bit per slot");
  lock_jobs();
  for (int i = 0; i < MAX_RELOAD; i++) {
    uint32_t bit = 1u << i;
    // A slot that the receiving job already holds is skipped; counting it twice would need two
    // releases while the job has only one bit for it.
    if (!(from->reload_slots & bit) || (to->reload_slots & bit) || !reload_table[i].res_tab) continue;
    reload_table[i].job_count++;
    to->reload_slots |= bit;
    // Each count added above is given back by this callback when the job ends.
    job_end_push(to, reload_job_end_cb, (void*)(intptr_t)i);
  }
  unlock_jobs();
}

// Starts with no slot bits, because the configuration in use is not in a slot yet; each later
// reload adds its bit. The set keeps the pointer, so the object must live until
// release_configuration is called.
void hold_configuration(ConfigHold* hold) {
  lock_jobs();
  hold->reload_slots = 0;
  g_config_holds.insert(hold);
  unlock_jobs();
}

// Gives back every slot collected since hold_configuration and frees those it was the last to
// hold. After that, pointers into the older configurations must not be used.
void release_configuration(ConfigHold* hold) {
  lock_jobs();
  LockRes();
  g_config_holds.erase(hold);
  for (int i = 0; i < MAX_RELOAD; i++) {
    if (!(hold->reload_slots & (1u << i))) continue;
    Dmsg(100, "reload hold released table=%d cnt=%d\n", i, reload_table[i].job_count);
    if (--reload_table[i].job_count <= 0) free_reload_slot(i);
  }
  hold->reload_slots = 0;
  UnlockRes();
  unlock_jobs();
}

// Has to run before any job is started: it goes by the status in the catalog alone and would mark
// a live job failed as well.
void fail_unfinished_jobs() {
  ResLockGuard guard(__FILE__, __LINE__);
  CATALOG* catalog;
  for (catalog = nullptr; (catalog = (CATALOG*)GetNextRes(DIR_RES_CATALOG, (RES*)catalog));) {
    B_DB* db = db_init_database(nullptr, catalog->db_name, catalog->db_user, catalog->db_password,
                                catalog->db_address, catalog->db_port, catalog->db_socket,
                                catalog->multiple_connections, this_director->working_directory);
    // Unlike in check_resources, a catalog that does not open is reported and passed over, and
    // startup goes on.
    if (!db || !db_open_database(nullptr, db)) {
      Jmsg(nullptr, MSG_ERROR, 0, "Could not open Catalog \"%s\", database \"%s\".\n", catalog->hdr.name,
           catalog->db_name);
    } else {
      fail_unfinished_jobs_in(catalog, db);
    }
    if (db) db_close_database(nullptr, db);
  }
}

// Runs a statement on the job's own catalog handle for callers that want no rows back. Without a
// job, a command or an open handle it does nothing.
void dir_sql_query(JCR* jcr, const char* cmd) {
  if (!jcr || !cmd) return;
  DIR_JCR* djcr = dir_jcr(jcr);
  if (!djcr->db) return;
  db_sql_query(djcr->db, cmd, nullptr, nullptr);
}

// Ends the process and never returns. The order matters: the scheduler and the main thread first,
// then consoles, jobs and the watchdog, then the files on disk, and the shared memory only when
// all of them have stopped.
void terminate_dird(int sig) {
  if (g_terminate_entries.fetch_add(1) > 0) _exit(1);
  // The main thread may still be starting up or setting a job up: on any
  // other thread, let it park first, so that nothing it uses is freed under it.
  term_scheduler();
  // The main thread may be waiting for the next job or for the queue to become idle. Both waits
  // are released before the wait for g_main_parked below, which could otherwise last for ever.
  jobq_release_waiters(&job_queue);
  {
    std::unique_lock<std::mutex> lk(g_main_mutex);
    // When the main thread itself makes this call, as after a -r job or a configuration test, it
    // must not wait for itself.
    if (g_main_started && !pthread_equal(pthread_self(), g_main_thread)) {
      g_main_cv.wait(lk, [] { return g_main_parked; });
    }
  }
  // No new console session may start while the configuration goes away,
  // and the running ones end before it does.
  term_ua_server();
  bool quiet = end_ua_sessions(kShutdownWaitMs);
  // A job waiting for a volume or an operator would keep the shut-down
  // waiting for ever: every running job is canceled, on its daemons too.
  cancel_running_jobs();
  // The wait stands on the left of the && so that it is carried out even when quiet is already
  // false. The same holds for term_job_server below.
  quiet = wait_for_cancels(kShutdownWaitMs) && quiet;
  stop_watchdog();
  generate_daemon_event(nullptr, "Exit");
  Dmsg(100, "Director terminating, signal %d\n", sig);
  // A configuration test ends before the pid file is created, so it must not write the state file
  // or delete a pid file that may belong to a running Director.
  if (!test_config && this_director) {
    POOLMEM* errmsg = get_pool_memory(PM_EMSG);
    if (!write_state_file(this_director->working_directory, "wyvorn-dir", first_port(), errmsg)) {
      Emsg(MSG_WARNING, 0, "%s\n", errmsg);
    }
    free_pool_memory(errmsg);
    delete_pid_file(this_director->pid_directory, "wyvorn-dir", first_port());
  }
  quiet = term_job_server(kShutdownWaitMs) && quiet;
  if (!quiet) {
    // Threads still read the configuration and the job queue: nothing of
    // them is freed, the process just ends.
    Emsg(MSG_WARNING, 0,
         "Jobs or console sessions still ran after the wait: the Director stops without waiting for them.\n");
    // _exit runs no exit handlers and flushes no streams, so buffered output is written out by
    // hand first.
    fflush(stdout);
    fflush(stderr);
    _exit(sig);
  }
  free(run_job_name);
  run_job_name = nullptr;
  free(config_file);
  config_file = nullptr;
  lock_jobs();
  // The counts are ignored here: no job or session is left to read the old configurations.
  for (int i = 0; i < MAX_RELOAD; i++) {
    if (reload_table[i].res_tab) free_reload_slot(i);
  }
  unlock_jobs();
  free_config_resources();
  term_msg();
  close_memory_pool();
  fflush(stdout);
  fflush(stderr);
  exit(sig);
}

void WyvornMain(int argc, char* argv[]) {
  {
    std::lock_guard<std::mutex> lk(g_main_mutex);
    // Recorded before the signal handling is set up, so that a shut-down signal during startup
    // already knows which thread to wait for.
    g_main_thread = pthread_self();
    g_main_started = true;
  }
  my_name_is(argc, argv, "wyvorn-dir");
  init_msg(nullptr, nullptr);
  memset(reload_table, 0, sizeof(reload_table));
  daemon_start_time = time(nullptr);

  bool no_signals = false;
  char* uid = nullptr;
  char* gid = nullptr;
  int ch;
  // getopt keeps its position in this global variable; setting it makes the scan start at the
  // first argument even if getopt was used before in this process.
  optind = 1;
  while ((ch = getopt(argc, argv, "c:d:fg:r:stu:v?")) != -1) {
    switch (ch) {
      case 'c':
        // If the option is repeated, the last value counts; free accepts the null of the first
        // time.
        free(config_file);
        config_file = strdup(optarg);
        break;
      case 'd':
        debug_level = atoi(optarg);
        // atoi gives 0 for text that is not a number, so both "-d 0" and "-d x" end up as level 1.
        if (debug_level <= 0) debug_level = 1;
        Dmsg(0, "Debug level = %d\n", debug_level);
        break;
      case 'f':
        background = false;
        break;
      case 'g':
        gid = optarg;
        break;
      case 'r':
        free(run_job_name);
        run_job_name = strdup(optarg);
        break;
      case 's':
        no_signals = true;
        break;
      case 't':
        test_config = true;
        break;
      case 'u':
        uid = optarg;
        break;
      case 'v':
        verbose++;
        break;
      default:
        usage();
    }
  }
  if (argc - optind > 1) usage();
  if (!no_signals) init_signals(terminate_signal);
  // A file named without an option replaces one given with -c; the default name is used only when
  // neither is present.
  if (argc - optind == 1) {
    free(config_file);
    config_file = strdup(argv[optind]);
  }
  if (!config_file) config_file = strdup(DEFAULT_CONFIG_FILE);

  init_dird_config_tables();
  if (!parse_config(config_file, nullptr, MSG_ERROR_EXIT)) config_unusable();
  if (!check_resources()) config_unusable();
  report_config_ready(true, nullptr);
  // This does not return, so a test ends before the process goes to the background, creates its
  // pid file or touches unfinished jobs.
  if (test_config) terminate_dird(0);

  my_name_is(0, nullptr, this_director->hdr.name);
  set_connect_limits();

  // Comes before the pid file is made, as going to the background changes the process id that
  // belongs in it.
  if (background) daemon_start();
  {
    POOLMEM* errmsg = get_pool_memory(PM_EMSG);
    // Tested while the process still has its starting rights, so an unusable user or group stops
    // it before a pid file exists. The real change of user comes after the pid and state files
    // have been handled.
    if (!drop_possible(uid, gid, errmsg)) Emsg(MSG_ERROR_EXIT, 0, "%s\n", errmsg);
    if (!create_pid_file(this_director->pid_directory, "wyvorn-dir", first_port(), errmsg)) {
      Emsg(MSG_ERROR_EXIT, 0, "%s\n", errmsg);
    }
    // No state file on a first start is normal.
    read_state_file(this_director->working_directory, "wyvorn-dir", first_port(), errmsg);
    if ((uid || gid) && !drop(uid, gid, errmsg)) Emsg(MSG_ERROR_EXIT, 0, "%s\n", errmsg);
    free_pool_memory(errmsg);
  }

  // Nothing runs yet: a Job row in a running state was left by an earlier
  // run that was killed in the middle of it.
  fail_unfinished_jobs();
  start_UA_server(this_director->addresses);
  start_watchdog();
  init_job_server(this_director->max_concurrent_jobs);

  Dmsg(200, "wait for next job\n");
  DIR_JCR* jcr;
  while ((jcr = wait_for_next_job(run_job_name))) {
    run_job(jcr);
    // Gives up only this loop's reference; the record is freed with its last reference, which may
    // be that of the job still running.
    b_free_jcr(jcr);
    if (run_job_name) {
      // The job is queued; wait for it to end before stopping.
      jobq_wait_idle(&job_queue);
      break;
    }
    // A shut-down that began while run_job was setting up a job is noticed here, so no further job
    // is fetched.
    if (g_terminate_entries.load() > 0) break;
  }
  {
    std::lock_guard<std::mutex> lk(g_main_mutex);
    // From here on the main thread uses nothing shared, which is what terminate_dird waits for
    // before it starts to take things down.
    g_main_parked = true;
  }
  g_main_cv.notify_all();
  if (g_terminate_entries.load() > 0) {
    // A signal is ending the Director on its own thread.
    for (;;) pause();
  }
  // Reached when the loop ended without a signal, as after a -r job: the main thread then does the
  // shut-down itself.
  terminate_dird(0);
}
