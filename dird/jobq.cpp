// Director job queue: wait threads, priority admission, Storage/Client/Job limits, workers and rescheduling.
#include "dird/jobq.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>

#include "dird/dir_jcr.h"
#include "dird/dird.h"
#include "dird/job.h"
#include "lib/bsys.h"
#include "lib/btime.h"

namespace {

// Holds jobs until their start time, admits them by priority and by Storage, Client and Job
// limits, and runs them on a changing set of worker threads. A job enters through jobq_add, sleeps
// on a sched_wait thread if its start lies ahead, then goes to the waiting list; jobq_server moves
// it to the ready list once acquire_resources succeeds, and passes it to the engine. Afterwards
// its counts are released and it is either rescheduled or leaves the queue. The lists and counters
// are guarded by the queue mutex, which is dropped while the engine runs or a job reference is
// freed. jobq_init must come first and jobq_destroy last.
std::atomic<int> g_sched_wait_ms{30000};
// Pause in milliseconds between two looks of a worker at jobs that cannot be admitted yet. Limits
// are polled this way, because releasing resources wakes nobody.
std::atomic<int> g_recheck_ms{2000};
// How long a worker without work waits before the wait times out and the thread can end.
std::atomic<int> g_idle_ms{4000};

// Argument of a scheduled-start wait thread; the thread frees it.
struct sched_wait_arg {
  // Takes no reference of its own: the pointer stays valid through the queue's reference, which
  // jobq_add takes before the thread is created.
  DIR_JCR* jcr;
  jobq_t* jq;
};

void* jobq_server(void* arg);

// A rescheduled job starts over: its sticky end status is cleared directly
// before the waiting status is set.
void clear_job_status(DIR_JCR* jcr) {
  jcr->lock();
  jcr->JobStatus = -1;
  jcr->unlock();
}

void report(const char* call, int stat) {
  Jmsg(nullptr, MSG_ERROR, 0, "%s: ERR=%s\n", call, strerror(stat));
}

// A failed lock is only reported and the caller carries on. The mutex has default attributes and
// is not recursive, so a thread that holds it must not call jobq_add, jobq_remove or the public
// count functions.
void lock_queue(jobq_t* jq) {
  int stat = pthread_mutex_lock(&jq->mutex);
  if (stat != 0) report("pthread_mutex_lock", stat);
}

void unlock_queue(jobq_t* jq) {
  int stat = pthread_mutex_unlock(&jq->mutex);
  if (stat != 0) report("pthread_mutex_unlock", stat);
}

// Absolute time `ms` milliseconds from now for pthread_cond_timedwait.
timespec deadline_in(int ms) {
  // The condition variables are created with default attributes, so their deadlines are measured
  // on CLOCK_REALTIME and the time must be read from that clock.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  // Both parts are below one second, so a single carry is enough: 2500 ms added at 0.7 s gives 2 s
  // and 1,200,000,000 ns, which becomes 3 s and 200,000,000 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Wakes an idle worker, or creates one while the limit allows. Queue lock held.
int start_server(jobq_t* jq) {
  // With no idle worker and the limit reached, nothing happens and 0 is returned; the job stays in
  // its list until a busy worker comes round to it.
  if (jq->idle_workers > 0) {
    Dmsg(2300, "Signal worker to wake up\n");
    int stat = pthread_cond_broadcast(&jq->work);
    if (stat != 0) report("pthread_cond_broadcast", stat);
    return stat;
  }
  if (jq->num_workers + jq->starting_workers < jq->max_workers) {
    Dmsg(2300, "Create worker thread\n");
    pthread_t id;
    int stat = pthread_create(&id, &jq->attr, jobq_server, jq);
    if (stat != 0) {
      report("pthread_create", stat);
      return stat;
    }
    // Counted until the worker runs, so that jobq_destroy waits for it too.
    jq->starting_workers++;
  }
  return 0;
}

// Puts a job whose start time has come into the ready or waiting list.
// Queue lock held; the queue's reference on the job is already taken.
int enqueue_locked(jobq_t* jq, DIR_JCR* jcr) {
  // A canceled job skips priority and limits and goes to the front, so that the next free worker
  // passes it to the engine and it can end.
  if (job_canceled(jcr)) {
    jq->ready_jobs.push_front(jcr);
    Dmsg(2300, "Prepended job=%d to ready queue\n", (int)jcr->JobId);
  } else {
    Dmsg(2300, "waiting item jobid=%d priority=%d\n", (int)jcr->JobId, jcr->JobPriority);
    // Lower numbers come first and equal ones keep their order of arrival: a job of priority 10
    // added to 10, 10, 20 lands third. The admission loop in jobq_server relies on this sorting.
    auto it = jq->waiting_jobs.begin();
    while (it != jq->waiting_jobs.end() && (*it)->JobPriority <= jcr->JobPriority) ++it;
    if (it != jq->waiting_jobs.end()) {
      Dmsg(2300, "insert_before jobid=%d before waiting job=%d\n", (int)jcr->JobId, (int)(*it)->JobId);
    } else {
      Dmsg(2300, "Appended item jobid=%d to waiting queue\n", (int)jcr->JobId);
    }
    jq->waiting_jobs.insert(it, jcr);
  }
  return start_server(jq);
}

// A job leaves the queue: its reference is dropped with the lock released.
void leave_queue(jobq_t* jq, DIR_JCR* jcr) {
  // The lock is free for a moment, so list iterators and anything else the caller read from the
  // queue before this call may be stale afterwards. The lock is held again on return.
  unlock_queue(jq);
  b_free_jcr(jcr);
  lock_queue(jq);
  jq->jobs_held--;
  // Wait threads, jobq_wait_idle and jobq_destroy all sleep on this one condition, so it needs a
  // broadcast; a single signal could wake the wrong one.
  pthread_cond_broadcast(&jq->idle);
}

// Sleeps on the wait thread's behalf, ending early when the queue quits.
// Queue lock held.
void wait_thread_sleep(jobq_t* jq, int ms) {
  // May return early for an unrelated broadcast, so the caller has to test its own conditions
  // again.
  timespec ts = deadline_in(ms);
  pthread_cond_timedwait(&jq->idle, &jq->mutex, &ts);
}

void* sched_wait(void* arg) {
  auto* swa = static_cast<sched_wait_arg*>(arg);
  DIR_JCR* jcr = swa->jcr;
  jobq_t* jq = swa->jq;
  delete swa;
  Dmsg(2300, "Enter sched_wait.\n");
  set_jcr_job_status(jcr, JOBSTAT_WAIT_START_TIME);
  bool told = false;
  lock_queue(jq);
  for (;;) {
    // Worked out afresh on each round, so a change of the system clock is noticed after one sleep
    // at the latest.
    time_t wtime = jcr->sched_time - time(nullptr);
    if (wtime <= 0 || job_canceled(jcr) || jq->quit) break;
    if (!told) {
      Jmsg(jcr, MSG_INFO, 0, "Job %s waiting %d seconds for scheduled start time.\n", jcr->Job, (int)wtime);
      told = true;
    }
    // Sleeps for the time left but at most one step: with the default, 5 seconds left gives 5000
    // ms and 120 seconds left gives 30000 ms. The test for large values keeps the multiplication
    // small.
    int ms = wtime > 1000000 ? g_sched_wait_ms.load() : (int)std::min<time_t>(wtime * 1000, g_sched_wait_ms);
    Dmsg(2300, "Waiting on sched time, jobid=%d secs=%d\n", (int)jcr->JobId, (int)wtime);
    wait_thread_sleep(jq, ms);
  }
  // Still under the lock, this thread stops counting as a waiter and hands its job on, so the job
  // is never seen as belonging to neither.
  jq->sched_waiters--;
  Dmsg(200, "resched jobid=%d\n", (int)jcr->JobId);
  if (jq->quit) {
    // The queue is going away; the job is not run.
    leave_queue(jq, jcr);
  } else {
    enqueue_locked(jq, jcr);
  }
  unlock_queue(jq);
  Dmsg(2300, "Exit sched_wait\n");
  return nullptr;
}

// Reads and writes of one Storage count against its limit together.
int store_total(jobq_t* jq, STORE* st) {
  // Looks up with find, because operator[] would leave a zero entry behind for each Storage asked
  // about.
  auto r = jq->read_jobs.find(st);
  auto w = jq->write_jobs.find(st);
  return (r == jq->read_jobs.end() ? 0 : r->second) + (w == jq->write_jobs.end() ? 0 : w->second);
}

void count_up(std::map<STORE*, int>& m, STORE* st) { m[st]++; }

// Never below zero; the entry goes when it reaches zero.
void count_down(std::map<STORE*, int>& m, STORE* st) {
  auto it = m.find(st);
  if (it == m.end()) return;
  if (--it->second <= 0) m.erase(it);
}

// Keeps the resource's own count, which status reports show, equal to the
// queue's count of jobs on that Storage.
void sync_store_count(jobq_t* jq, STORE* st) {
  if (st) st->num_concurrent_jobs = store_total(jq, st);
}

// Gives back exactly what acquire_resources took. Queue lock held.
void release_resources(jobq_t* jq, DIR_JCR* jcr) {
  // Works from the acq_ pointers, not from rstore, wstore, client and job, because those can be
  // set to something else while the job runs. Each pointer is cleared once given back, so a second
  // call changes nothing, and a half-finished acquire can be undone with the same code.
  if (jcr->acq_rstore) {
    count_down(jq->read_jobs, jcr->acq_rstore);
    Dmsg(200, "Dec rncj=%d\n", jobq_read_count_locked(jq, jcr->acq_rstore));
    sync_store_count(jq, jcr->acq_rstore);
    jcr->acq_rstore = nullptr;
  }
  if (jcr->acq_wstore) {
    count_down(jq->write_jobs, jcr->acq_wstore);
    Dmsg(200, "Dec wncj=%d\n", jobq_write_count_locked(jq, jcr->acq_wstore));
    sync_store_count(jq, jcr->acq_wstore);
    jcr->acq_wstore = nullptr;
  }
  if (jcr->acq_client) {
    if (jcr->acq_client->num_concurrent_jobs > 0) jcr->acq_client->num_concurrent_jobs--;
    jcr->acq_client = nullptr;
  }
  if (jcr->acq_job) {
    if (jcr->acq_job->num_concurrent_jobs > 0) jcr->acq_job->num_concurrent_jobs--;
    jcr->acq_job = nullptr;
  }
  jcr->resources_acquired = false;
}

// A limit of 0 admits no job, and a limit of 1 admits one only while the count is 0.
bool below_limit(int count, uint32_t limit) { return (uint32_t)count < limit; }

// Takes the job's Storage, Client and Job counts, all or none. Queue lock held.
bool acquire_resources(jobq_t* jq, DIR_JCR* jcr) {
  // Each failure below first releases what was already taken, then sets the status that names what
  // the job is waiting for.
  jcr->resources_acquired = false;
  if (jcr->rstore) {
    Dmsg(200, "Rstore=%s\n", jcr->rstore->hdr.name);
    // A read Storage serves one job at a time, whatever its limit.
    if (store_total(jq, jcr->rstore) != 0) {
      Dmsg(200, "Fail rncj=%d\n", store_total(jq, jcr->rstore));
      set_jcr_job_status(jcr, JOBSTAT_WAIT_STORAGE);
      return false;
    }
    count_up(jq->read_jobs, jcr->rstore);
    jcr->acq_rstore = jcr->rstore;
    sync_store_count(jq, jcr->rstore);
    Dmsg(200, "Set rncj=1\n");
  }
  if (jcr->wstore) {
    Dmsg(200, "Wstore=%s\n", jcr->wstore->hdr.name);
    // Waiting could never resolve this, since the job's own read count would stand in its way. It
    // is marked canceled instead, and the caller's job_canceled test then moves it to the ready
    // list to be ended.
    if (jcr->wstore == jcr->rstore) {
      release_resources(jq, jcr);
      Jmsg(jcr, MSG_FATAL, 0,
           "Job canceled. Attempt to read and write same device.\n"
           "    Read storage \"%s\" (From %s) -- Write storage \"%s\" (From %s)\n",
           jcr->rstore->hdr.name, jcr->read_storage_origin ? jcr->read_storage_origin : "unknown source",
           jcr->wstore->hdr.name, jcr->write_storage_origin ? jcr->write_storage_origin : "unknown source");
      set_jcr_job_status(jcr, JOBSTAT_CANCELED);
      return false;
    }
    // Counts readers and writers together: with a limit of 2, one job already there gives 1 and
    // this one is admitted; with two there it waits.
    int total = store_total(jq, jcr->wstore);
    if (!below_limit(total, jcr->wstore->max_concurrent_jobs)) {
      Dmsg(200, "Fail wncj=%d\n", total);
      release_resources(jq, jcr);
      set_jcr_job_status(jcr, JOBSTAT_WAIT_STORAGE);
      return false;
    }
    count_up(jq->write_jobs, jcr->wstore);
    jcr->acq_wstore = jcr->wstore;
    sync_store_count(jq, jcr->wstore);
    if (total == 0) {
      Dmsg(200, "Set wncj=1\n");
    } else {
      Dmsg(200, "Inc wncj=%d\n", total + 1);
    }
  }
  if (jcr->client) {
    if (!below_limit(jcr->client->num_concurrent_jobs, jcr->client->max_concurrent_jobs)) {
      release_resources(jq, jcr);
      set_jcr_job_status(jcr, JOBSTAT_WAIT_CLIENT);
      return false;
    }
    jcr->client->num_concurrent_jobs++;
    jcr->acq_client = jcr->client;
  }
  if (jcr->job) {
    if (!below_limit(jcr->job->num_concurrent_jobs, jcr->job->max_concurrent_jobs)) {
      release_resources(jq, jcr);
      set_jcr_job_status(jcr, JOBSTAT_WAIT_JOB_LIMIT);
      return false;
    }
    jcr->job->num_concurrent_jobs++;
    jcr->acq_job = jcr->job;
  }
  // Set only when everything was obtained; every early return leaves it false.
  jcr->resources_acquired = true;
  return true;
}

}  // namespace

// Returns a record with one reference, owned by the caller. The Job's defaults go in first and the
// values of the earlier run are laid over them, so set_jcr_defaults has to stay ahead of the
// assignments.
DIR_JCR* new_rescheduled_job_record(DIR_JCR* jcr) {
  DIR_JCR* njcr = new_dir_jcr();
  set_jcr_defaults(njcr, jcr->job);
  // Built from the resources of jcr's configuration: it holds that
  // configuration as long as it lives, even once a reload replaced it.
  hold_configuration_of(jcr, njcr);
  njcr->reschedule_count = jcr->reschedule_count;
  // Carries the later start time along, which makes jobq_add put the new job on a wait thread.
  njcr->sched_time = jcr->sched_time;
  njcr->JobLevel = jcr->JobLevel;
  clear_job_status(njcr);
  set_jcr_job_status(njcr, jcr->JobStatus);
  // The new run uses the storages the earlier one had, not those of the Job resource. Where the
  // earlier run had none, the default list is removed as well.
  if (jcr->rstore) {
    copy_rstorage(njcr, jcr->read_storages, "previous Job");
  } else {
    free_rstorage(njcr);
  }
  if (jcr->wstore) {
    copy_wstorage(njcr, jcr->write_storages, "previous Job");
  } else {
    free_wstorage(njcr);
  }
  njcr->messages = jcr->messages;
  return njcr;
}

namespace {

// A failed backup whose Job asks for it runs again later. Returns true when
// the job's record was queued again (the caller must not end it). Queue lock held.
bool reschedule(jobq_t* jq, DIR_JCR* jcr) {
  // A false result means that the caller still has to end this record, even when a new job was
  // started in its place.
  JOB* job = jcr->job;
  if (jq->quit || !job || jcr->JobType != JOBTYPE_BACKUP || !job->reschedule_on_error) return false;
  if (jcr->JobStatus == JOBSTAT_OK || jcr->JobStatus == JOBSTAT_CANCELED) return false;
  // A limit of 0 means no limit. With a limit of 2, counts 0 and 1 pass and count 2 stops, so the
  // job runs at most three times in all.
  if (job->reschedule_times != 0 && (uint32_t)jcr->reschedule_count >= job->reschedule_times) return false;

  time_t now = time(nullptr);
  jcr->reschedule_count++;
  jcr->sched_time = now + job->reschedule_interval;
  char dt_now[50], dt_then[50];
  bstrftime(dt_now, sizeof(dt_now), now);
  bstrftime(dt_then, sizeof(dt_then), jcr->sched_time);
  Jmsg(jcr, MSG_INFO, 0, "Rescheduled Job %s at %s to re-run in %d seconds (%s).\n", jcr->Job, dt_now,
       (int)job->reschedule_interval, dt_then);
  Dmsg(2300, "Rescheduled Job %s to re-run in %d seconds.(now=%u,then=%u)\n", jcr->Job,
       (int)job->reschedule_interval, (unsigned)now, (unsigned)jcr->sched_time);
  // Comes after the status tests above, because the status they depend on is overwritten just
  // below.
  dird_free_jcr_pointers(jcr);
  clear_job_status(jcr);
  set_jcr_job_status(jcr, JOBSTAT_WAIT_START_TIME);
  jcr->SDJobStatus = 0;

  if (jcr->JobBytes == 0) {
    // Nothing was written: the same record (same JobId) runs again.
    Dmsg(2300, "Requeue job=%d\n", (int)jcr->JobId);
    // Lets claim_job_end succeed once more, so that the next run writes its own end record and
    // report.
    jcr->end_claimed = false;
    // jobq_add locks the queue itself. It also takes a new reference before leave_queue drops the
    // old one, so the record survives and the held count goes from 1 to 2 and back to 1, never
    // telling jobq_wait_idle that the queue is empty.
    unlock_queue(jq);
    jobq_add(jq, jcr);
    lock_queue(jq);
    leave_queue(jq, jcr);
    return true;
  }

  // Data was written: a new job record with a new JobId runs.
  DIR_JCR* njcr = new_rescheduled_job_record(jcr);
  Dmsg(2300, "Call to run new job\n");
  unlock_queue(jq);
  // Queues the new job under a reference of its own, so the one from new_rescheduled_job_record
  // can be dropped right after. The lock is released because run_job reaches jobq_add.
  run_job(njcr);
  b_free_jcr(njcr);
  lock_queue(jq);
  Dmsg(2300, "Back from running new job.\n");
  return false;
}

void* jobq_server(void* arg) {
  auto* jq = static_cast<jobq_t*>(arg);
  bool timed_out = false;
  // Starts as true so that a new worker looks at the lists before it ever waits.
  bool work = true;
  Dmsg(2300, "Start jobq_server\n");
  lock_queue(jq);
  // Moves the thread from starting to running under one lock, so the sum that jobq_destroy waits
  // on does not dip.
  jq->starting_workers--;
  jq->num_workers++;
  for (;;) {
    Dmsg(2300, "Top of for loop\n");
    if (!work && !jq->quit) {
      jq->idle_workers++;
      timespec ts = deadline_in(g_idle_ms);
      int stat = 0;
      // Only a time-out or a wake-up ends the wait; spurious wake-ups loop.
      while (!jq->quit && jq->ready_jobs.empty() && jq->waiting_jobs.empty() && stat == 0) {
        stat = pthread_cond_timedwait(&jq->work, &jq->mutex, &ts);
      }
      jq->idle_workers--;
      if (stat == ETIMEDOUT) {
        Dmsg(2300, "timedwait timedout.\n");
        timed_out = true;
      } else if (stat != 0) {
        Dmsg(2300, "This shouldn't happen\n");
        report("pthread_cond_wait", stat);
        break;
      }
    }

    Dmsg(2300, "Checking ready queue.\n");
    while (!jq->ready_jobs.empty() && !jq->quit) {
      DIR_JCR* jcr = jq->ready_jobs.front();
      jq->ready_jobs.pop_front();
      // This worker is about to be busy with one job, so another is woken or created for the rest.
      if (!jq->ready_jobs.empty()) {
        Dmsg(2300, "ready queue not empty start server\n");
        start_server(jq);
      }
      // The running list decides which priority may be admitted, so the job is entered before the
      // lock is dropped for the length of its run.
      jq->running_jobs.push_back(jcr);
      Dmsg(2300, "Took jobid=%d from ready and appended to run\n", (int)jcr->JobId);
      unlock_queue(jq);
      Dmsg(2300, "Calling user engine for jobid=%d\n", (int)jcr->JobId);
      jq->engine(jcr);
      Dmsg(2300, "Back from user engine jobid=%d.\n", (int)jcr->JobId);
      lock_queue(jq);
      Dmsg(200, "Done lock mutex after running job. Release locks.\n");
      jq->running_jobs.remove(jcr);
      // Done before rescheduling, so that a job that runs again has to pass admission like any
      // other.
      release_resources(jq, jcr);
      if (reschedule(jq, jcr)) continue;
      Dmsg(2300, "====== Termination job=%d\n", (int)jcr->JobId);
      jcr->SDJobStatus = 0;
      leave_queue(jq, jcr);
    }

    Dmsg(2300, "Done check ready, now check wait queue.\n");
    if (!jq->waiting_jobs.empty() && !jq->quit) {
      int pri;
      if (!jq->running_jobs.empty()) {
        // While jobs run, only waiting jobs of the same priority may join them; with none running,
        // the front of the sorted waiting list sets the priority.
        pri = jq->running_jobs.front()->JobPriority;
        Dmsg(2300, "JobId %d is running. Look for pri=%d\n", (int)jq->running_jobs.front()->JobId, pri);
      } else {
        pri = jq->waiting_jobs.front()->JobPriority;
        Dmsg(2300, "No job running. Look for Job pri=%d\n", pri);
      }
      for (auto it = jq->waiting_jobs.begin(); it != jq->waiting_jobs.end();) {
        DIR_JCR* jcr = *it;
        Dmsg(2300, "Examining Job=%d JobPri=%d want Pri=%d\n", (int)jcr->JobId, jcr->JobPriority, pri);
        // The first mismatch ends the search. With priority 10 running and 5, 10 waiting, the 5
        // stops the loop and the waiting 10 is held too, so the running jobs drain and the 5 goes
        // next.
        if (jcr->JobPriority != pri) {
          set_jcr_job_status(jcr, JOBSTAT_WAIT_PRIORITY);
          break;
        }
        // A canceled job moves on even without its resources; release_resources later gives back
        // only what it did get.
        if (acquire_resources(jq, jcr) || job_canceled(jcr)) {
          it = jq->waiting_jobs.erase(it);
          jq->ready_jobs.push_back(jcr);
          Dmsg(2300, "moved JobId=%d from wait to ready queue\n", (int)jcr->JobId);
        } else {
          ++it;
        }
      }
    }
    Dmsg(2300, "Done checking wait queue.\n");

    if (jq->quit) break;
    Dmsg(2300, "Check for work request\n");
    if (jq->ready_jobs.empty() && timed_out) {
      Dmsg(2300, "break big loop\n");
      break;
    }
    work = !jq->ready_jobs.empty() || !jq->waiting_jobs.empty();
    if (work) {
      // Jobs wait for admission: look again after a pause.
      unlock_queue(jq);
      // Splits the pause into seconds and microseconds: 2500 ms becomes 2 and 500000.
      bmicrosleep(g_recheck_ms / 1000, (g_recheck_ms % 1000) * 1000);
      lock_queue(jq);
      // Jobs may have been added, taken or removed while the lock was free, so the earlier answer
      // no longer counts.
      work = !jq->ready_jobs.empty() || !jq->waiting_jobs.empty();
    }
    Dmsg(2300, "Loop again. work=%d\n", work);
  }
  jq->num_workers--;
  if (jq->num_workers == 0) Dmsg(2300, "Wake up destroy routine\n");
  // Lets jobq_destroy recount the workers. After the unlock below, this thread must not touch the
  // queue again, as it may be destroyed at once.
  pthread_cond_broadcast(&jq->idle);
  Dmsg(200, "unlock mutex\n");
  unlock_queue(jq);
  Dmsg(2300, "End jobq_server\n");
  return nullptr;
}

}  // namespace

// For callers that already hold the queue lock; jobq_read_count is the form that takes it.
int jobq_read_count_locked(jobq_t* jq, STORE* st) {
  auto it = jq->read_jobs.find(st);
  return it == jq->read_jobs.end() ? 0 : it->second;
}

int jobq_write_count_locked(jobq_t* jq, STORE* st) {
  auto it = jq->write_jobs.find(st);
  return it == jq->write_jobs.end() ? 0 : it->second;
}

// The values are shared by all queues in the process. Zero or a negative number keeps the present
// setting, and a change takes effect from the next sleep on.
void jobq_set_intervals_ms(int sched_wait_ms, int recheck_ms, int idle_ms) {
  if (sched_wait_ms > 0) g_sched_wait_ms = sched_wait_ms;
  if (recheck_ms > 0) g_recheck_ms = recheck_ms;
  if (idle_ms > 0) g_idle_ms = idle_ms;
}

// Returns 0 or an errno value; each failure undoes the steps before it in reverse order.
int jobq_init(jobq_t* jq, int max_workers, void (*engine)(DIR_JCR* jcr)) {
  int stat = pthread_attr_init(&jq->attr);
  if (stat != 0) {
    report("pthread_attr_init", stat);
    return stat;
  }
  // Workers and wait threads are never joined, which is why the queue counts them and jobq_destroy
  // waits on the counts.
  pthread_attr_setdetachstate(&jq->attr, PTHREAD_CREATE_DETACHED);
  if ((stat = pthread_mutex_init(&jq->mutex, nullptr)) != 0) {
    report("pthread_mutex_init", stat);
    pthread_attr_destroy(&jq->attr);
    return stat;
  }
  if ((stat = pthread_cond_init(&jq->work, nullptr)) != 0) {
    report("pthread_cond_init", stat);
    pthread_mutex_destroy(&jq->mutex);
    pthread_attr_destroy(&jq->attr);
    return stat;
  }
  if ((stat = pthread_cond_init(&jq->idle, nullptr)) != 0) {
    report("pthread_cond_init", stat);
    pthread_cond_destroy(&jq->work);
    pthread_mutex_destroy(&jq->mutex);
    pthread_attr_destroy(&jq->attr);
    return stat;
  }
  jq->waiting_jobs.clear();
  jq->running_jobs.clear();
  jq->ready_jobs.clear();
  jq->read_jobs.clear();
  jq->write_jobs.clear();
  jq->quit = false;
  jq->waiters_released = false;
  jq->max_workers = max_workers;
  jq->num_workers = 0;
  jq->starting_workers = 0;
  jq->idle_workers = 0;
  jq->sched_waiters = 0;
  jq->jobs_held = 0;
  jq->engine = engine;
  // Set last, so that the other entry points accept the queue only once all its fields are filled.
  jq->valid = JOBQ_VALID_MARK;
  return 0;
}

int jobq_destroy(jobq_t* jq, int max_wait_ms) {
  if (jq->valid != JOBQ_VALID_MARK) return EINVAL;
  lock_queue(jq);
  // From here on jobq_add and jobq_remove refuse the queue, and a second jobq_destroy returns
  // EINVAL, also after a time-out.
  jq->valid = 0;
  jq->quit = true;
  pthread_cond_broadcast(&jq->work);
  pthread_cond_broadcast(&jq->idle);
  // Wait for every worker, created or running, and every wait thread.
  timespec deadline = deadline_in(max_wait_ms);
  // One deadline covers the whole wait however often it is woken; with max_wait_ms at 0 or below,
  // the wait has no end. After a time-out the counts are read once more, as the last thread may
  // have left at that very moment.
  while (jq->num_workers + jq->starting_workers + jq->sched_waiters > 0) {
    if (max_wait_ms <= 0) {
      pthread_cond_wait(&jq->idle, &jq->mutex);
    } else if (pthread_cond_timedwait(&jq->idle, &jq->mutex, &deadline) == ETIMEDOUT &&
               jq->num_workers + jq->starting_workers + jq->sched_waiters > 0) {
      // Threads still use the queue, so its mutex, conditions and lists are left in place.
      unlock_queue(jq);
      return ETIMEDOUT;
    }
  }
  // Jobs that never ran leave with the queue.
  std::list<DIR_JCR*> left;
  // The jobs move to a local list first, because leave_queue drops the lock for each one and the
  // queue's own lists could change during the loop.
  left.splice(left.end(), jq->ready_jobs);
  left.splice(left.end(), jq->waiting_jobs);
  for (DIR_JCR* jcr : left) leave_queue(jq, jcr);
  unlock_queue(jq);
  int result = 0;
  int stat = pthread_mutex_destroy(&jq->mutex);
  // Every object is destroyed even if one fails, and the first error is the one returned.
  if (stat != 0) result = stat;
  stat = pthread_cond_destroy(&jq->work);
  if (stat != 0 && result == 0) result = stat;
  stat = pthread_cond_destroy(&jq->idle);
  if (stat != 0 && result == 0) result = stat;
  stat = pthread_attr_destroy(&jq->attr);
  if (stat != 0 && result == 0) result = stat;
  jq->running_jobs.clear();
  jq->read_jobs.clear();
  jq->write_jobs.clear();
  return result;
}

int jobq_add(jobq_t* jq, DIR_JCR* jcr) {
  time_t wtime = jcr->sched_time - time(nullptr);
  // Created once per record: a job queued again after a failed run keeps the condition it has.
  if (!jcr->end_condition_ready) {
    int stat = pthread_cond_init(&jcr->end_condition, nullptr);
    if (stat != 0) {
      Jmsg(jcr, MSG_FATAL, 0, "Unable to init job cond variable: ERR=%s\n", strerror(stat));
      return stat;
    }
    jcr->end_condition_ready = true;
  }
  Dmsg(2300, "jobq_add jobid=%d jcr=%p\n", (int)jcr->JobId, (void*)jcr);
  if (jq->valid != JOBQ_VALID_MARK) {
    Jmsg(jcr, MSG_ERROR, 0, "Jobq_add queue not initialized.\n");
    return EINVAL;
  }
  // The queue's own reference, taken before another thread can see the job. leave_queue drops it
  // on every way out, so the caller stays free to release its own.
  jcr->inc_use_count();
  lock_queue(jq);
  jq->jobs_held++;
  int result;
  // A job that is due or already canceled needs no wait thread and goes straight to the lists.
  if (!job_canceled(jcr) && wtime > 0) {
    auto* swa = new sched_wait_arg{jcr, jq};
    pthread_t id;
    result = pthread_create(&id, &jq->attr, sched_wait, swa);
    if (result != 0) {
      report("pthread_thread_create", result);
      delete swa;
      leave_queue(jq, jcr);
    } else {
      // Safe after the creation, since sched_wait needs the lock held here before it can subtract
      // itself.
      jq->sched_waiters++;
    }
  } else {
    result = enqueue_locked(jq, jcr);
  }
  unlock_queue(jq);
  Dmsg(2300, "Return jobq_add\n");
  return result;
}

int jobq_remove(jobq_t* jq, DIR_JCR* jcr) {
  Dmsg(2300, "jobq_remove jobid=%d jcr=%p\n", (int)jcr->JobId, (void*)jcr);
  if (jq->valid != JOBQ_VALID_MARK) return EINVAL;
  lock_queue(jq);
  for (auto it = jq->waiting_jobs.begin(); it != jq->waiting_jobs.end(); ++it) {
    if (*it != jcr) continue;
    jq->waiting_jobs.erase(it);
    // The job is not dropped but sent past priority and limits to a worker, so the engine still
    // sees it and can end it. The queue's reference moves along with it.
    jq->ready_jobs.push_front(jcr);
    Dmsg(2300, "jobq_remove jobid=%d jcr=%p moved to ready queue\n", (int)jcr->JobId, (void*)jcr);
    int stat = start_server(jq);
    unlock_queue(jq);
    Dmsg(2300, "Return jobq_remove\n");
    return stat;
  }
  // A job still waiting for its start time sees a cancel as soon as its
  // wait thread wakes: wake it now rather than at its next check.
  pthread_cond_broadcast(&jq->idle);
  unlock_queue(jq);
  Dmsg(2300, "jobq_remove jobid=%d jcr=%p not in wait queue\n", (int)jcr->JobId, (void*)jcr);
  // Also the result for a job that is ready, running or waiting for its start time; the caller
  // cannot tell these apart from an invalid queue.
  return EINVAL;
}

// Held jobs include those waiting for a start time, so this can block until a job scheduled far
// ahead has run.
void jobq_wait_idle(jobq_t* jq) {
  if (jq->valid != JOBQ_VALID_MARK) return;
  lock_queue(jq);
  while (jq->jobs_held > 0 && !jq->quit && !jq->waiters_released) pthread_cond_wait(&jq->idle, &jq->mutex);
  unlock_queue(jq);
}

void jobq_release_waiters(jobq_t* jq) {
  if (jq->valid != JOBQ_VALID_MARK) return;
  lock_queue(jq);
  // Stays set until the next jobq_init, so later calls of jobq_wait_idle return at once as well.
  // Jobs and workers are not affected.
  jq->waiters_released = true;
  pthread_cond_broadcast(&jq->idle);
  unlock_queue(jq);
}

// A snapshot: the count may change as soon as the lock is released.
int jobq_read_count(jobq_t* jq, STORE* st) {
  lock_queue(jq);
  int n = jobq_read_count_locked(jq, st);
  unlock_queue(jq);
  return n;
}

int jobq_write_count(jobq_t* jq, STORE* st) {
  lock_queue(jq);
  int n = jobq_write_count_locked(jq, st);
  unlock_queue(jq);
  return n;
}
