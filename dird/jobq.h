// Director job queue: holds jobs until their start time, admits them by priority and concurrency limits, runs them on workers.
#pragma once

#include <pthread.h>

#include <list>
#include <map>

struct DIR_JCR;
struct STORE;

// Valid mark of a usable queue.
constexpr int JOBQ_VALID_MARK = 0xdec1993;

// The queue. The mutex guards the three lists, the worker counters, the
// read and write counts and every num_concurrent_jobs count of the Storage,
// Client and Job resources; it is never held while a job runs.
struct jobq_t {
  pthread_mutex_t mutex;                 // the queue lock
  pthread_cond_t work;                   // idle workers wait here (4 s at a time)
  pthread_cond_t idle;                   // broadcast whenever a job leaves the queue
  pthread_attr_t attr;                   // detached worker threads
  std::list<DIR_JCR*> waiting_jobs;      // in JobPriority order, arrival order among equals
  std::list<DIR_JCR*> running_jobs;
  std::list<DIR_JCR*> ready_jobs;
  std::map<STORE*, int> read_jobs;       // jobs reading from each Storage
  std::map<STORE*, int> write_jobs;      // jobs writing to each Storage
  int valid;                             // JOBQ_VALID_MARK while usable
  bool quit;                             // set by jobq_destroy
  bool waiters_released;                 // jobq_wait_idle returns at once
  int max_workers;                       // the Director's Maximum Concurrent Jobs
  int num_workers;                       // workers alive (counted once they run)
  int starting_workers;                  // workers created but not yet running
  int idle_workers;                      // workers now waiting on `work`
  int sched_waiters;                     // wait threads sleeping until a job's start time
  int jobs_held;                         // jobs from jobq_add until they leave the queue
  void (*engine)(DIR_JCR* jcr);          // runs one job (job_thread)
};

// Sets the queue up with at most `max_workers` workers running `engine`.
// Returns 0 or the thread library's error number (reported as a job message).
int jobq_init(jobq_t* jq, int max_workers, void (*engine)(DIR_JCR* jcr));

// Tells the workers to stop, waits until the last one (created or running)
// has left, and frees the queue's state. Jobs still waiting are not run;
// the queue's references on them are dropped. EINVAL for a queue not valid.
// With `max_wait_ms` above 0 the wait ends after that long: ETIMEDOUT, and
// the queue's state is left as it is, for the workers still running.
int jobq_destroy(jobq_t* jq, int max_wait_ms = 0);

// Adds a job; the queue takes its own reference until the job ends. A job
// whose sched_time lies ahead waits on a thread of its own first. EINVAL
// for a queue not valid.
int jobq_add(jobq_t* jq, DIR_JCR* jcr);

// Moves a waiting job to the ready list (so that a canceled job ends at
// once). EINVAL when the queue is not valid or the job is not waiting.
int jobq_remove(jobq_t* jq, DIR_JCR* jcr);

// Blocks until no job is held by the queue: nothing waits for its start
// time, waits for admission, is ready or runs. Returns at once once quit is
// set or jobq_release_waiters was called.
void jobq_wait_idle(jobq_t* jq);

// Makes every jobq_wait_idle return now and from now on (shut-down).
void jobq_release_waiters(jobq_t* jq);

// The number of jobs that read from / write to `store` now (queue lock taken).
int jobq_read_count(jobq_t* jq, STORE* store);
int jobq_write_count(jobq_t* jq, STORE* store);
// The same with the queue lock already held.
int jobq_read_count_locked(jobq_t* jq, STORE* store);
int jobq_write_count_locked(jobq_t* jq, STORE* store);

// Timing of the queue, in milliseconds: the longest sleep of a wait thread
// between checks of its job (30000), the sleep of a worker between passes
// over waiting jobs (2000) and the longest idle wait of a worker before it
// leaves (4000). Tests shorten them; 0 keeps a value.
void jobq_set_intervals_ms(int sched_wait_ms, int recheck_ms, int idle_ms);

// The new job record of a rescheduled backup that wrote data: a new JobId
// later, the same Job, level, schedule time, storages and messages as
// `jcr`, holding the configuration `jcr` was built from. Caller owns it.
DIR_JCR* new_rescheduled_job_record(DIR_JCR* jcr);
