// Director job lifecycle: records, set-up, queueing, the worker's job thread, catalog records, cancel and the job monitor.
#pragma once

#include <atomic>
#include <cstdint>

#include "dird/dir_jcr.h"
#include "dird/jobq.h"

struct UAContext;

extern jobq_t job_queue;

// Jobs the queue has started running since the Director started (status).
extern std::atomic<uint32_t> num_jobs_run;

// The global job lock: taken before the resource lock (reload, scheduler).
void lock_jobs();
void unlock_jobs();

// Starts the job queue with `max_workers` workers and registers the job
// monitor. A queue that cannot start aborts the Director.
void init_job_server(int max_workers);
// Stops the job monitor and the queue, waiting for the queue's workers, at
// most `max_wait_ms` when above 0. False when workers still ran then (the
// queue and the configuration they use must stay).
bool term_job_server(int max_wait_ms = 0);

// At shut-down: cancels every running job, on its File and Storage daemons
// too (each on a thread of its own), so that no job waits on for a volume
// or an operator. Returns at once.
void cancel_running_jobs();

// Waits at most `max_wait_ms` for the cancels started by
// cancel_running_jobs to end; true when they all did.
bool wait_for_cancels(int max_wait_ms);

// A new Director job record with one reference (free hook dird_free_jcr).
DIR_JCR* new_dir_jcr();

// Fills the record from a Job resource: type, level, priority, storages,
// client, pools, catalog, fileset, messages and flags.
void set_jcr_defaults(DIR_JCR* jcr, JOB* job);
// Replaces the pool by the level's pool (Full/Incremental/Differential) and
// records where it came from.
void apply_pool_overrides(DIR_JCR* jcr);

// The first Storage of the Run line's Pool, the Run line's Storage, the
// Job's Pool, or the Job (in this order), with its origin text.
void get_job_storage(USTORE* store, JOB* job, RUN* run);
// Replace the read/write list by a copy of `storages` (not owning) and
// choose its first entry; a null list changes nothing.
void copy_rstorage(DIR_JCR* jcr, alist* storages, const char* where);
void copy_wstorage(DIR_JCR* jcr, alist* storages, const char* where);
void copy_rwstorage(DIR_JCR* jcr, alist* storages, const char* where);
// Choose one Storage, putting it at the front of the list.
void set_rstorage(DIR_JCR* jcr, USTORE* store);
void set_wstorage(DIR_JCR* jcr, USTORE* store);
void set_rwstorage(DIR_JCR* jcr, USTORE* store);
void free_rstorage(DIR_JCR* jcr);
void free_wstorage(DIR_JCR* jcr);
void free_rwstorage(DIR_JCR* jcr);

// Gives the record its unique name "<base>.<date>_<time>" (at most one a
// second across the Director) and its start_time.
void create_unique_job_name(DIR_JCR* jcr, const char* base_name);

// Names a control record (console, job monitor) the same way from the current time,
// without waiting for or using up the second of create_unique_job_name: control records
// have no catalog row, and real jobs must not queue behind them.
void create_control_job_name(DIR_JCR* jcr, const char* base_name);

// Opens a catalog handle for `cat` (null on failure, after a job message).
B_DB* open_catalog(DIR_JCR* jcr, CATALOG* cat);

// Sets a job up before it is queued: name, catalog, client and job rows,
// the job kind's preparation. False when the job cannot run at all.
bool setup_job(DIR_JCR* jcr);
// The first half of setup_job: unique name, catalog and job row, without the
// job kind's preparation (a migration's new job record). False on error.
bool setup_job_record(DIR_JCR* jcr);
// setup_job, then hands the job to the queue. The JobId, or 0.
JobId_t run_job(DIR_JCR* jcr);
// The queue's engine: runs one job from its start to its end.
void job_thread(DIR_JCR* jcr);

// Catalog records a job needs. The PoolId or 0 / true on success, each
// failure reported as a job message.
DBId_t get_or_create_pool_record(DIR_JCR* jcr, const char* pool_name);
bool get_or_create_client_record(DIR_JCR* jcr);
bool get_or_create_fileset_record(DIR_JCR* jcr);
void init_jcr_job_record(DIR_JCR* jcr);

// The job's end: writes the end of its catalog record.
void update_job_end_record(DIR_JCR* jcr);
// Delivers queued messages, sets the status, runs the AfterJob scripts and
// writes the end record.
void update_job_end(DIR_JCR* jcr, int status);
// True the first time it is called for a run of the job: the end record,
// AfterJob scripts and report are done by whoever gets true, so that they
// happen once on every path.
bool claim_job_end(DIR_JCR* jcr);

// Puts back a console control record's status after a daemon conversation:
// the record outlives one command, and a daemon it failed to reach must not
// leave it failed (and its later connections refused).
void keep_control_status(DIR_JCR* ctl, int status);

// Cancels a job: marks it canceled, and either takes a waiting job out of
// the queue or asks its daemons to stop: the console's control record
// (ua->jcr) opens a session to the job's File daemon and to its Storage
// daemon, sends each "cancel Job=<unique name>" and relays the replies to
// `ua`. False when a daemon could not be reached (said to `ua`); the job
// stays marked canceled.
bool cancel_job(UAContext* ua, DIR_JCR* jcr);

// Starts a clone job for each of the Job's "run" lines (its %-codes filled
// in) through the console's run command in batch mode, with "cloned=yes";
// nothing for a job that is itself a clone. Each clone that does not start
// is counted in `failed_clones`, so that the job's report ends "with warnings".
void create_clones(DIR_JCR* jcr);

// Frees the per-run texts and closes the daemon connections.
void dird_free_jcr_pointers(DIR_JCR* jcr);
// The free hook of every Director job record.
void dird_free_jcr(JCR* jcr);

// One pass of the job monitor: cancels jobs past their Max Run Time. The
// cancel's daemon work runs on a thread of its own.
void job_monitor_pass();
