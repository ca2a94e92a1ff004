// Job control records: the common part both daemons extend, the registry of
// live records with reference counts, the job status rule and the list of
// terminated jobs.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "lib/base.h"
#include "lib/dlist.h"
#include "lib/mem_pool.h"

struct BSOCK;
struct MSGS;

// Job status letters.
constexpr int JOBSTAT_CREATED = 'C';
constexpr int JOBSTAT_RUNNING = 'R';
constexpr int JOBSTAT_BLOCKED = 'B';
constexpr int JOBSTAT_WAIT_SD = 'S';
constexpr int JOBSTAT_WAIT_FD = 'F';
constexpr int JOBSTAT_WAIT_MOUNT = 'M';
constexpr int JOBSTAT_WAIT_MEDIA = 'm';
constexpr int JOBSTAT_WAIT_START_TIME = 't';
constexpr int JOBSTAT_WAIT_PRIORITY = 'p';
constexpr int JOBSTAT_WAIT_STORAGE = 's';
constexpr int JOBSTAT_WAIT_CLIENT = 'c';
constexpr int JOBSTAT_WAIT_JOB_LIMIT = 'j';
constexpr int JOBSTAT_WAIT_MAX_JOBS = 'd';
constexpr int JOBSTAT_OK = 'T';
constexpr int JOBSTAT_ERROR = 'E';
constexpr int JOBSTAT_NONFATAL = 'e';
constexpr int JOBSTAT_FATAL = 'f';
constexpr int JOBSTAT_CANCELED = 'A';
constexpr int JOBSTAT_DIFFERENCES = 'D';

// Job types.
constexpr int JOBTYPE_BACKUP = 'B';
constexpr int JOBTYPE_RESTORE = 'R';
constexpr int JOBTYPE_VERIFY = 'V';
constexpr int JOBTYPE_ADMIN = 'D';
constexpr int JOBTYPE_MIGRATE = 'g';
constexpr int JOBTYPE_MIGRATED = 'M';
constexpr int JOBTYPE_COPY = 'C';
constexpr int JOBTYPE_ARCHIVE = 'A';
constexpr int JOBTYPE_CONSOLE = 'c';
constexpr int JOBTYPE_SYSTEM = 'I';

// Job levels.
constexpr int LEVEL_FULL = 'F';
constexpr int LEVEL_BASE = 'B';
constexpr int LEVEL_INCREMENTAL = 'I';
constexpr int LEVEL_DIFFERENTIAL = 'D';
constexpr int LEVEL_SINCE = 'S';
constexpr int LEVEL_VERIFY_CATALOG = 'C';
constexpr int LEVEL_VERIFY_INIT = 'V';
constexpr int LEVEL_VERIFY_VOLUME_TO_CATALOG = 'O';
constexpr int LEVEL_VERIFY_DISK_TO_CATALOG = 'd';
constexpr int LEVEL_VERIFY_DATA = 'A';
constexpr int LEVEL_NONE = ' ';

// One queued job message (Qmsg), delivered by dequeue_messages.
struct MQUEUE_ITEM {
  dlink link;
  int type;
  utime_t mtime;
  char msg[1];  // the text, allocated to its length
};

struct JCR;
typedef void(JCR_FREE_HOOK)(JCR* jcr);
typedef void(JOB_END_CALLBACK)(JCR* jcr, void* ctx);

// The common part of a job record. Each daemon derives its own record from
// it; fields of a derived record that have no initialiser start zeroed when
// it is made by new_jcr (value-initialised) and the derived struct declares
// no default constructor of its own.
struct JCR {
  JCR();
  virtual ~JCR();
  JCR(const JCR&) = delete;
  JCR& operator=(const JCR&) = delete;

  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }
  // One more reference (under the record's mutex); the caller drops it
  // with b_free_jcr.
  void inc_use_count();

  pthread_mutex_t mutex;        // guards use_count, JobStatus and daemon state changes
  int32_t use_count;            // references held; the record is freed at 0
  JobId_t JobId;                // 0 for records that are not catalog jobs
  char Job[MAX_NAME_LENGTH];    // unique job name
  int32_t JobType;              // JOBTYPE_*
  int32_t JobLevel;             // LEVEL_*
  int32_t JobStatus;            // JOBSTAT_*; written only through set_jcr_job_status
  int32_t JobPriority;
  uint32_t JobFiles;
  uint64_t JobBytes;
  union {
    uint32_t JobErrors;  // errors counted by Jmsg (types fatal, error)
    uint32_t Errors;     // the same counter under the Director's name
  };
  uint32_t VolSessionId;
  uint32_t VolSessionTime;
  utime_t sched_time;           // when the job is due; creation time by default
  utime_t start_time;
  utime_t run_time;
  utime_t end_time;
  POOLMEM* errmsg;              // scratch error text (PM_EMSG)
  POOLMEM* client_name;         // PM_NAME buffer
  char* bootstrap_file;         // heap text or null
  char* sd_auth_key;            // heap text or null
  bool authenticated;
  BSOCK* dir_bsock;             // connections owned by the record: closed when it is freed
  BSOCK* store_bsock;
  BSOCK* file_bsock;
  pthread_t job_thread_id;
  MSGS* jcr_msgs;               // the job's copy of its Messages resource (init_msg)
  dlist msg_queue;              // MQUEUE_ITEMs waiting for dequeue_messages
  pthread_mutex_t msg_queue_mutex;
  bool dequeuing;               // dequeue_messages is delivering

 private:
  friend void register_new_jcr(JCR* jcr, JCR_FREE_HOOK* free_hook);
  friend void b_free_jcr(JCR* jcr);
  friend void job_end_push(JCR* jcr, JOB_END_CALLBACK* cb, void* ctx);
  friend struct JcrRegistry;

  struct JobEndEntry {
    JOB_END_CALLBACK* cb;
    void* ctx;
  };
  JCR_FREE_HOOK* free_hook_ = nullptr;
  JCR* reg_next_ = nullptr;
  JCR* reg_prev_ = nullptr;
  JobEndEntry* job_end_ = nullptr;  // callbacks, run last-pushed first
  int job_end_count_ = 0;
};

// Links a record made by new_jcr into the registry with one reference and
// `free_hook` to run when the last reference goes; sets sched_time to now.
void register_new_jcr(JCR* jcr, JCR_FREE_HOOK* free_hook);

// Makes a T (derived from JCR), registered with one reference. free_hook
// (may be null) runs once, when the last reference is dropped, before the
// common part is freed.
template <class T>
T* new_jcr(JCR_FREE_HOOK* free_hook) {
  T* jcr = new T();
  register_new_jcr(jcr, free_hook);
  return jcr;
}

// Drops one reference. At zero: unregisters the record, delivers its queued
// messages, runs the job-end callbacks (last pushed first), records the job
// in the terminated-jobs list (when it has a JobId and is not a console or
// system record), runs the free hook, closes the job's messages (mail is sent
// here), closes the record's connections, frees the common buffers left
// non-null and deletes the record.
void b_free_jcr(JCR* jcr);

// Registers cb(jcr, ctx) to run when the record is freed.
void job_end_push(JCR* jcr, JOB_END_CALLBACK* cb, void* ctx);

// Sets the job status, except that a status of 'A', 'E' or 'f' already set
// is never replaced. Takes the record's mutex.
void set_jcr_job_status(JCR* jcr, int status);
// True when the job is canceled or failed ('A', 'E', 'f').
bool job_canceled(const JCR* jcr);

// Puts a phrase for a job status letter into msg (maxlen bytes, always
// terminated), e.g. "Completed successfully" for 'T'; an unknown letter
// gives "Unknown Job termination status=<number>".
void jobstatus_to_ascii(int status, char* msg, int maxlen);
// The word for a job type letter ("Backup", "Restore", ...), "Unknown Type"
// for any other.
const char* job_type_to_str(int type);

// Lookups: each returns the record with one more reference (the caller drops
// it with b_free_jcr), or null.
JCR* get_jcr_by_id(JobId_t JobId);
JCR* get_jcr_by_full_name(const char* job);
// The first record whose unique name begins with `name`.
JCR* get_jcr_by_partial_name(const char* name);
JCR* get_jcr_by_session(uint32_t SessionId, uint32_t SessionTime);

// Walks every registered record. jcr_walk_start returns the first with one
// more reference; jcr_walk_next(prev) returns the next with one more
// reference and drops prev's; jcr_walk_end(jcr) drops the reference of the
// record a loop stopped at (null: nothing). Records may come and go during
// a walk; the walk sees each record that stays registered.
JCR* jcr_walk_start();
JCR* jcr_walk_next(JCR* prev);
void jcr_walk_end(JCR* jcr);
#define foreach_jcr(jcr) for ((jcr) = jcr_walk_start(); (jcr); (jcr) = jcr_walk_next(jcr))
#define endeach_jcr(jcr) jcr_walk_end(jcr)

// Number of registered records.
int job_count();

// The global job lock (taken before the resource lock). Re-entrant; the
// registry calls above take it too, so its holder may call them.
void lock_jcr_chain();
void unlock_jcr_chain();

// One terminated job, newest last in last_jobs.
struct LAST_JOB {
  dlink link;
  JobId_t JobId;
  int32_t JobType;
  int32_t JobStatus;
  int32_t JobLevel;
  uint32_t JobFiles;
  uint64_t JobBytes;
  uint32_t Errors;
  utime_t start_time;
  utime_t end_time;
  char Job[MAX_NAME_LENGTH];
};

// Most terminated jobs kept; older ones are dropped first.
constexpr int MAX_LAST_JOBS = 10;
// The terminated jobs, oldest first. Read and changed only under
// lock_last_jobs_list. Never null.
extern dlist* last_jobs;
void lock_last_jobs_list();
void unlock_last_jobs_list();
// Appends a copy of `job` (dropping the oldest beyond MAX_LAST_JOBS); used
// by b_free_jcr and by the state file reader. Takes the list lock.
void append_last_job(const LAST_JOB* job);
// Empties the list (at shut-down). Takes the list lock.
void term_last_jobs_list();
