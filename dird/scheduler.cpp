// Director scheduler: one-hour look-ahead over the Schedules' Run entries, overrides, reload and clock-jump handling.
#include "dird/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "dird/dir_jcr.h"
#include "dird/job.h"

namespace {

std::mutex g_mutex;                 // guards everything below but schedules_invalidated
std::condition_variable g_wake;     // ends a system-clock sleep at termination
std::list<due_run> g_jobs_to_run;
bool g_first_call = true;
bool g_terminated = false;
bool g_schedules_invalidated = false;  // read and written under the job lock

time_t system_now(void*) { return time(nullptr); }

void system_sleep(void*, int seconds) {
  std::unique_lock<std::mutex> lk(g_mutex);
  g_wake.wait_for(lk, std::chrono::seconds(seconds), [] { return g_terminated; });
}

SchedulerClock g_clock{system_now, system_sleep, nullptr};

bool terminated() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_terminated;
}

// Week of the year 0..53: weeks start on Monday, days before the first
// Monday are week 0 (the numbering of the Run directive's w00..w53).
int week_of_year(const struct tm& tm) { return (tm.tm_yday + 7 - ((tm.tm_wday + 6) % 7)) / 7; }

// Start time at `minute` of the hour that `tm` lies in.
time_t at_minute(struct tm tm, int minute) {
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Inserts a due run unless it was just started or its time passed too long ago.
void add_job(std::vector<due_run>& list, JOB* job, RUN* run, time_t now, time_t runtime) {
  if (runtime - run->last_run <= 60 || runtime + 59 < now) return;
  due_run dr{run, job, runtime, run->Priority ? run->Priority : job->Priority};
  auto it = list.begin();
  while (it != list.end() && (it->runtime < runtime || (it->runtime == runtime && it->Priority <= dr.Priority))) ++it;
  list.insert(it, dr);
}

// Builds the list (step 3 of the look-ahead) into g_jobs_to_run. g_mutex not held.
void build_list(time_t now) {
  std::vector<due_run> runs = find_runs(now);
  std::lock_guard<std::mutex> lk(g_mutex);
  g_jobs_to_run.assign(runs.begin(), runs.end());
}

void clear_list() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_jobs_to_run.clear();
}

// Makes the job record for a due run. Job lock held, so that a reload
// cannot free the Run entry or the Job while they are read.
DIR_JCR* start_run(const due_run& dr, time_t now) {
  DIR_JCR* jcr = new_dir_jcr();
  if (!dr.job->enabled) {
    b_free_jcr(jcr);
    return nullptr;
  }
  RUN* run = dr.run;
  run->last_run = now;
  set_jcr_defaults(jcr, dr.job);
  if (run->level) jcr->JobLevel = run->level;
  if (run->pool) {
    jcr->pool = run->pool;
    jcr->run_pool_override = true;
  }
  if (run->full_pool) {
    jcr->full_pool = run->full_pool;
    jcr->run_full_pool_override = true;
  }
  if (run->inc_pool) {
    jcr->inc_pool = run->inc_pool;
    jcr->run_inc_pool_override = true;
  }
  if (run->diff_pool) {
    jcr->diff_pool = run->diff_pool;
    jcr->run_diff_pool_override = true;
  }
  if (run->storage) {
    USTORE store;
    store.store = run->storage;
    store.store_source = "run override";
    set_rwstorage(jcr, &store);
  }
  if (run->msgs) jcr->messages = run->msgs;
  if (run->Priority) jcr->JobPriority = run->Priority;
  if (run->spool_data_set) jcr->spool_data = run->spool_data;
  if (run->write_part_after_job_set) jcr->write_part_after_job = run->write_part_after_job;
  return jcr;
}

}  // namespace

void set_scheduler_clock(const SchedulerClock* clock) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_clock = clock ? *clock : SchedulerClock{system_now, system_sleep, nullptr};
}

bool run_matches(const RUN* run, const struct tm& tm) {
  int wom = (tm.tm_mday - 1) / 7;
  return run_bit_is_set(tm.tm_hour, run->hour) && run_bit_is_set(tm.tm_mday - 1, run->mday) &&
         run_bit_is_set(tm.tm_wday, run->wday) && run_bit_is_set(tm.tm_mon, run->month) &&
         run_bit_is_set(wom, run->wom) && run_bit_is_set(week_of_year(tm), run->woy);
}

std::vector<due_run> find_runs(time_t now) {
  Dmsg(200, "enter find_runs()\n");
  std::vector<due_run> list;
  struct tm tm_now, tm_next;
  time_t next_hour = now + 3600;
  localtime_r(&now, &tm_now);
  localtime_r(&next_hour, &tm_next);
  JOB* job;
  foreach_res(job, DIR_RES_JOB) {
    SCHEDULE* sched = job->schedule;
    if (!sched || !job->enabled) continue;
    Dmsg(200, "Got job: %s\n", job->hdr.name);
    for (RUN* run = sched->run; run; run = run->next) {
      bool run_now = run_matches(run, tm_now);
      bool run_nh = run_matches(run, tm_next);
      Dmsg(200, "run@%p: run_now=%d run_nh=%d\n", (void*)run, run_now, run_nh);
      if (run_now) add_job(list, job, run, now, at_minute(tm_now, run->minute));
      if (run_nh) add_job(list, job, run, now, at_minute(tm_next, run->minute));
    }
  }
  Dmsg(200, "Leave find_runs()\n");
  return list;
}

DIR_JCR* wait_for_next_job(const char* one_shot_job_to_run) {
  Dmsg(200, "Enter wait_for_next_job\n");
  bool first;
  SchedulerClock clock;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (g_terminated) return nullptr;
    first = g_first_call;
    g_first_call = false;
    clock = g_clock;
  }
  if (first && one_shot_job_to_run) {
    JOB* job = (JOB*)GetResWithName(DIR_RES_JOB, one_shot_job_to_run);
    if (!job) {
      Emsg(MSG_ABORT, 0, "Job %s not found\n", one_shot_job_to_run);
      return nullptr;
    }
    Dmsg(5, "Found one_shot_job_to_run %s\n", one_shot_job_to_run);
    DIR_JCR* jcr = new_dir_jcr();
    set_jcr_defaults(jcr, job);
    return jcr;
  }

  for (;;) {
    // Step 2: a list to work from, built again at most every 60 s while empty.
    for (;;) {
      if (terminated()) return nullptr;
      {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!g_jobs_to_run.empty()) break;
      }
      build_list(clock.now(clock.ctx));
      {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!g_jobs_to_run.empty()) break;
      }
      clock.sleep(clock.ctx, 60);
    }
    due_run next;
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      if (g_jobs_to_run.empty()) continue;
      next = g_jobs_to_run.front();
      g_jobs_to_run.pop_front();
    }
    for (;;) {
      if (terminated()) return nullptr;
      lock_jobs();
      if (g_schedules_invalidated) {
        // The list may name freed resources: drop it without reading it.
        clear_list();
        g_schedules_invalidated = false;
        unlock_jobs();
        break;
      }
      time_t now = clock.now(clock.ctx);
      if (next.runtime <= now) {
        DIR_JCR* jcr = start_run(next, now);
        unlock_jobs();
        if (!jcr) break;  // the Job was disabled meanwhile
        Dmsg(200, "Leave wait_for_next_job()\n");
        return jcr;
      }
      unlock_jobs();
      time_t twait = next.runtime - now;
      clock.sleep(clock.ctx, twait > 60 ? 60 : (int)twait);
      time_t after = clock.now(clock.ctx);
      if (after - now < 10 || after - now > 70) {
        // The clock jumped (or the sleep was short): look at the Schedules afresh.
        lock_jobs();
        g_schedules_invalidated = true;
        unlock_jobs();
      }
    }
  }
}

void invalidate_schedules() { g_schedules_invalidated = true; }

void reset_scheduler() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_jobs_to_run.clear();
  g_first_call = true;
  g_terminated = false;
  g_schedules_invalidated = false;
}

void term_scheduler() {
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_terminated = true;
    g_jobs_to_run.clear();
  }
  g_wake.notify_all();
}
