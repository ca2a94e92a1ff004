// Director scheduler: finds the Run entries due within the next hour and hands out job records at their start times.
#pragma once

#include <ctime>
#include <vector>

struct DIR_JCR;
struct JOB;
struct RUN;

// The scheduler's clock. The daemon uses the system clock; tests install
// one of their own. `sleep` may return early (a wake-up); the scheduler
// reads `now` again afterwards.
struct SchedulerClock {
  time_t (*now)(void* ctx);
  void (*sleep)(void* ctx, int seconds);
  void* ctx;
};

// Installs `clock` (copied); null restores the system clock. Call before
// the first wait_for_next_job or between calls.
void set_scheduler_clock(const SchedulerClock* clock);

// One due run of the list, kept in ascending runtime, then ascending Priority.
struct due_run {
  RUN* run;          // the Schedule's Run entry
  JOB* job;          // the Job that uses the Schedule
  time_t runtime;    // start time
  int Priority;      // the Run entry's Priority, or the Job's when that is 0
};

// Sleeps until the next due run of an enabled Job and returns a new job
// record for it (one reference, the caller drops it after run_job), with
// the Run entry's overrides applied. With a one-shot Job name the first
// call returns that Job's record at once; an unknown name ends the
// Director. Returns null once term_scheduler has been called.
DIR_JCR* wait_for_next_job(const char* one_shot_job_to_run);

// Makes the scheduler drop its list and build it again at its next check.
// Called by the reload with the job lock held.
void invalidate_schedules();

// Puts the scheduler back as it is at process start: no list, not
// terminated, and the next wait_for_next_job is the first call. For a
// Director started again in the same process (the tests); not thread-safe
// against a running wait_for_next_job.
void reset_scheduler();

// Frees the list and makes wait_for_next_job return null from now on,
// waking it when it sleeps. Safe from any thread.
void term_scheduler();

// The runs that a list built at `now` holds, in start order (takes the
// resource lock). Exposed for tests and the status look-ahead; `last_run`
// of the entries is respected but not changed.
std::vector<due_run> find_runs(time_t now);

// True when the entry's bitmaps hold the hour, day of month, weekday,
// month, week of month and week of year of `tm`.
bool run_matches(const RUN* run, const struct tm& tm);
