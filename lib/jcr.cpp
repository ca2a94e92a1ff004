// Job control records: registry, reference counts, status rule and the
// terminated-jobs list.
#include "lib/jcr.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/bsock.h"
#include "lib/locks.h"
#include "lib/message.h"

namespace {

// Keeps live job records in a doubly linked chain, in order of registration, and frees each one
// when its last reference goes. Lookups and walks go through find_from, which scans under the
// chain lock and hands out a record only after take_reference has raised its count. b_free_jcr
// unlinks a record first and then does the slow work (messages, callbacks, hook, deletion) without
// the chain lock. Where both are held, the chain lock is taken before a record's mutex. Finished
// jobs are copied into a separate short list with its own mutex.
brmutex_t jcr_chain_mutex;
pthread_once_t jcr_chain_once = PTHREAD_ONCE_INIT;
void make_chain_mutex() { brmutex_init(&jcr_chain_mutex); }

pthread_mutex_t last_jobs_mutex = PTHREAD_MUTEX_INITIALIZER;
dlist last_jobs_list(offsetof(LAST_JOB, link));

// Takes the pointer by reference, so the record's own field is cleared once the connection is
// closed.
void close_bsock(BSOCK*& bs) {
  bnet_close(bs);
  bs = nullptr;
}

// JOBSTAT_OK is not in this set, so a job already marked 'T' can still turn into 'E', 'f' or 'A'.
bool is_sticky(int status) {
  return status == JOBSTAT_CANCELED || status == JOBSTAT_ERROR || status == JOBSTAT_FATAL;
}

}  // namespace

// The registry's list head, reachable from JCR's friends.
struct JcrRegistry {
  static JCR* head;
  static JCR* tail;
  static int count;
  // Requires the chain lock. Appending at the tail lets a walk already under way still reach
  // records registered after it began.
  static void link(JCR* jcr) {
    jcr->reg_prev_ = tail;
    jcr->reg_next_ = nullptr;
    if (tail) {
      tail->reg_next_ = jcr;
    } else {
      head = jcr;
    }
    tail = jcr;
    count++;
  }
  static void unlink(JCR* jcr) {
    if (jcr->reg_prev_) {
      jcr->reg_prev_->reg_next_ = jcr->reg_next_;
    } else {
      head = jcr->reg_next_;
    }
    if (jcr->reg_next_) {
      jcr->reg_next_->reg_prev_ = jcr->reg_prev_;
    } else {
      tail = jcr->reg_prev_;
    }
    jcr->reg_next_ = jcr->reg_prev_ = nullptr;
    count--;
  }
  static JCR* next_of(JCR* jcr) { return jcr->reg_next_; }
};
JCR* JcrRegistry::head = nullptr;
JCR* JcrRegistry::tail = nullptr;
int JcrRegistry::count = 0;

dlist* last_jobs = &last_jobs_list;

// A new record has use_count 0, which take_reference treats as dead; register_new_jcr raises it to
// 1 before linking the record.
JCR::JCR()
    : use_count(0),
      JobId(0),
      Job{},
      JobType(0),
      JobLevel(LEVEL_NONE),
      JobStatus(JOBSTAT_CREATED),
      JobPriority(0),
      JobFiles(0),
      JobBytes(0),
      JobErrors(0),
      VolSessionId(0),
      VolSessionTime(0),
      sched_time(0),
      start_time(0),
      run_time(0),
      end_time(0),
      errmsg(get_pool_memory(PM_EMSG)),
      client_name(get_pool_memory(PM_NAME)),
      bootstrap_file(nullptr),
      sd_auth_key(nullptr),
      authenticated(false),
      dir_bsock(nullptr),
      store_bsock(nullptr),
      file_bsock(nullptr),
      job_thread_id(),
      jcr_msgs(nullptr),
      msg_queue(offsetof(MQUEUE_ITEM, link)),
      dequeuing(false) {
  pthread_mutex_init(&mutex, nullptr);
  pthread_mutex_init(&msg_queue_mutex, nullptr);
}

JCR::~JCR() {
  close_bsock(dir_bsock);
  close_bsock(store_bsock);
  close_bsock(file_bsock);
  free_pool_memory(errmsg);
  free_pool_memory(client_name);
  bfree(bootstrap_file);
  bfree(sd_auth_key);
  msg_queue.destroy();
  // The array was grown with realloc in job_end_push, so it goes back through plain free and not
  // bfree.
  free(job_end_);
  pthread_mutex_destroy(&msg_queue_mutex);
  pthread_mutex_destroy(&mutex);
}

void JCR::inc_use_count() {
  lock();
  use_count++;
  unlock();
}

void lock_jcr_chain() {
  pthread_once(&jcr_chain_once, make_chain_mutex);
  P(jcr_chain_mutex.mutex);
}

void unlock_jcr_chain() { V(jcr_chain_mutex.mutex); }

void register_new_jcr(JCR* jcr, JCR_FREE_HOOK* free_hook) {
  jcr->free_hook_ = free_hook;
  // The count and the hook are set before the record is linked, because other threads can find it
  // as soon as it is in the chain.
  jcr->use_count = 1;
  jcr->sched_time = time(nullptr);
  lock_jcr_chain();
  JcrRegistry::link(jcr);
  unlock_jcr_chain();
}

void job_end_push(JCR* jcr, JOB_END_CALLBACK* cb, void* ctx) {
  jcr->lock();
  auto* grown = static_cast<JCR::JobEndEntry*>(
      realloc(jcr->job_end_, sizeof(JCR::JobEndEntry) * (size_t)(jcr->job_end_count_ + 1)));
  // Running out of memory ends the process here; a callback is never dropped silently.
  if (!grown) abort();
  jcr->job_end_ = grown;
  jcr->job_end_[jcr->job_end_count_++] = {cb, ctx};
  jcr->unlock();
}

// Requires a non-null record and a reference held by the caller, who must not use the pointer
// afterwards. The count is copied to `remaining` under the mutex, so just one caller sees it reach
// zero and goes on to free the record.
void b_free_jcr(JCR* jcr) {
  jcr->lock();
  int remaining = --jcr->use_count;
  jcr->unlock();
  if (remaining < 0) {
    Emsg(MSG_ERROR, 0, "JCR use_count=%d JobId=%u\n", remaining, jcr->JobId);
    return;
  }
  if (remaining > 0) return;
  // Lookups and walks skip a record whose count reached zero, so nobody can
  // take a new reference between the last drop and the unlinking.
  lock_jcr_chain();
  JcrRegistry::unlink(jcr);
  unlock_jcr_chain();

  // Queued messages go out while the connections and the job's message settings still exist;
  // close_msg follows near the end.
  dequeue_messages(jcr);
  // With callbacks pushed as A then B, B runs first. The start index is fixed when the loop
  // begins, so a callback pushed by another callback is stored but not run.
  for (int i = jcr->job_end_count_ - 1; i >= 0; i--) {
    jcr->job_end_[i].cb(jcr, jcr->job_end_[i].ctx);
  }
  // The summary is taken after the callbacks, so it holds any status or count they changed, and
  // before the free hook, which may release parts of the record.
  if (jcr->JobId > 0 && jcr->JobType != JOBTYPE_SYSTEM && jcr->JobType != JOBTYPE_CONSOLE) {
    LAST_JOB job{};
    job.JobId = jcr->JobId;
    job.JobType = jcr->JobType;
    job.JobStatus = jcr->JobStatus;
    job.JobLevel = jcr->JobLevel;
    job.JobFiles = jcr->JobFiles;
    job.JobBytes = jcr->JobBytes;
    job.Errors = jcr->JobErrors;
    job.start_time = jcr->start_time;
    job.end_time = jcr->end_time;
    bstrncpy(job.Job, jcr->Job, sizeof(job.Job));
    append_last_job(&job);
  }
  if (jcr->free_hook_) jcr->free_hook_(jcr);
  close_msg(jcr);
  // The destructor is virtual, so this also destroys the part a daemon added in its derived
  // record.
  delete jcr;
}

void set_jcr_job_status(JCR* jcr, int status) {
  jcr->lock();
  // The first final failure wins: after 'A', a later 'T' or 'f' is ignored. Test and write share
  // one lock, so two threads cannot both pass the test.
  if (!is_sticky(jcr->JobStatus)) jcr->JobStatus = status;
  jcr->unlock();
}

bool job_canceled(const JCR* jcr) { return is_sticky(jcr->JobStatus); }

void jobstatus_to_ascii(int status, char* msg, int maxlen) {
  static const struct {
    int status;
    const char* text;
  } phrases[] = {
      {JOBSTAT_OK, "Completed successfully"},
      {JOBSTAT_NONFATAL, "Non-fatal error"},
      {JOBSTAT_ERROR, "Error"},
      {JOBSTAT_FATAL, "Fatal error"},
      {JOBSTAT_DIFFERENCES, "Verify differences"},
      {JOBSTAT_CANCELED, "Canceled"},
      {JOBSTAT_CREATED, "Created"},
      {JOBSTAT_RUNNING, "Running"},
      {JOBSTAT_BLOCKED, "Blocked"},
      {JOBSTAT_WAIT_SD, "Waiting on the Storage daemon"},
      {JOBSTAT_WAIT_FD, "Waiting on the File daemon"},
      {JOBSTAT_WAIT_MOUNT, "Waiting for a mount"},
      {JOBSTAT_WAIT_MEDIA, "Waiting for new media"},
      {JOBSTAT_WAIT_START_TIME, "Waiting for the start time"},
      {JOBSTAT_WAIT_PRIORITY, "Waiting on higher priority jobs"},
      {JOBSTAT_WAIT_STORAGE, "Waiting for a Storage resource"},
      {JOBSTAT_WAIT_CLIENT, "Waiting for a Client resource"},
      {JOBSTAT_WAIT_JOB_LIMIT, "Waiting for the Job limit"},
      {JOBSTAT_WAIT_MAX_JOBS, "Waiting on maximum jobs"},
  };
  for (const auto& p : phrases) {
    if (p.status == status) {
      bstrncpy(msg, p.text, (size_t)maxlen);
      return;
    }
  }
  // An unlisted status is shown as its decimal value, so 'Z' gives "Unknown Job termination
  // status=90".
  if (maxlen > 0) snprintf(msg, (size_t)maxlen, "Unknown Job termination status=%d", status);
}

const char* job_type_to_str(int type) {
  switch (type) {
    case JOBTYPE_BACKUP: return "Backup";
    case JOBTYPE_RESTORE: return "Restore";
    case JOBTYPE_VERIFY: return "Verify";
    case JOBTYPE_ADMIN: return "Admin";
    case JOBTYPE_MIGRATE: return "Migrate";
    case JOBTYPE_MIGRATED: return "Migrated";
    case JOBTYPE_COPY: return "Copy";
    case JOBTYPE_ARCHIVE: return "Archive";
    case JOBTYPE_CONSOLE: return "Console";
    case JOBTYPE_SYSTEM: return "System";
    default: return "Unknown Type";
  }
}

namespace {

// Takes a reference unless the record is already on its way out (count 0).
// Requires the chain lock.
bool take_reference(JCR* jcr) {
  // The test and the increment share the mutex with the decrement in b_free_jcr, so the count
  // cannot fall to zero between them.
  jcr->lock();
  bool alive = jcr->use_count > 0;
  if (alive) jcr->use_count++;
  jcr->unlock();
  return alive;
}

// The first live record at or after `from` for which match() holds, with a
// reference taken on it. Requires the chain lock.
template <class Match>
JCR* find_from(JCR* from, Match match) {
  for (JCR* j = from; j; j = JcrRegistry::next_of(j)) {
    // match runs first, so records that do not match are never locked. A matching record on its
    // way out is passed over and the search goes on.
    if (match(j) && take_reference(j)) return j;
  }
  return nullptr;
}

template <class Match>
JCR* find_jcr(Match match) {
  lock_jcr_chain();
  JCR* found = find_from(JcrRegistry::head, match);
  unlock_jcr_chain();
  return found;
}

bool any_jcr(JCR*) { return true; }

}  // namespace

JCR* get_jcr_by_id(JobId_t JobId) {
  return find_jcr([JobId](JCR* j) { return j->JobId == JobId; });
}

JCR* get_jcr_by_full_name(const char* job) {
  if (!job) return nullptr;
  return find_jcr([job](JCR* j) { return strcmp(j->Job, job) == 0; });
}

JCR* get_jcr_by_partial_name(const char* name) {
  if (!name) return nullptr;
  size_t len = strlen(name);
  // Only the first `len` characters are compared, so with several matches the one registered
  // earliest is returned.
  return find_jcr([name, len](JCR* j) { return strncmp(j->Job, name, len) == 0; });
}

JCR* get_jcr_by_session(uint32_t SessionId, uint32_t SessionTime) {
  return find_jcr([=](JCR* j) {
    return j->VolSessionId == SessionId && j->VolSessionTime == SessionTime;
  });
}

JCR* jcr_walk_start() { return find_jcr(any_jcr); }

JCR* jcr_walk_next(JCR* prev) {
  lock_jcr_chain();
  // prev holds a reference, so it is still registered and its link is valid.
  JCR* jcr = find_from(JcrRegistry::next_of(prev), any_jcr);
  unlock_jcr_chain();
  // Dropped only once the next record is held and the chain lock released, since this may be the
  // last reference and would then run callbacks and the free hook.
  b_free_jcr(prev);
  return jcr;
}

void jcr_walk_end(JCR* jcr) {
  if (jcr) b_free_jcr(jcr);
}

int job_count() {
  lock_jcr_chain();
  // Counts every linked record, including console and system ones that have no job.
  int n = JcrRegistry::count;
  unlock_jcr_chain();
  return n;
}

void lock_last_jobs_list() { P(last_jobs_mutex); }
void unlock_last_jobs_list() { V(last_jobs_mutex); }

void append_last_job(const LAST_JOB* job) {
  auto* copy = static_cast<LAST_JOB*>(bmalloc(sizeof(LAST_JOB)));
  *copy = *job;
  lock_last_jobs_list();
  last_jobs->append(copy);
  while (last_jobs->size() > MAX_LAST_JOBS) {
    // The link lives inside the item, so the item must leave the list before its memory is freed.
    // An eleventh job makes the size 11, and one turn brings it back to 10.
    void* oldest = last_jobs->first();
    last_jobs->remove(oldest);
    bfree(oldest);
  }
  unlock_last_jobs_list();
}

void term_last_jobs_list() {
  lock_last_jobs_list();
  last_jobs->destroy();
  unlock_last_jobs_list();
}
