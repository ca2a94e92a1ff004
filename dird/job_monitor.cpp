// Job server start and stop, and the 60-second job monitor that cancels jobs past their Max Run Time.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dird/job.h"
#include "dird/console/ua.h"
#include "lib/watchdog.h"

namespace {

watchdog_t* g_monitor = nullptr;
DIR_JCR* g_monitor_jcr = nullptr;  // the monitor's control record "*JobMonitor*"

// Cancels still running (their threads read the configuration).
std::mutex g_cancel_mutex;
std::condition_variable g_cancel_done;
int g_cancels_running = 0;

// Runs the cancel of one job off the watchdog thread: its daemon work may
// block on the network. Holds one reference on the job until done.
void cancel_in_background(DIR_JCR* jcr) {
  {
    std::lock_guard<std::mutex> lk(g_cancel_mutex);
    g_cancels_running++;
  }
  std::thread([jcr] {
    DIR_JCR* control = new_control_jcr("*JobMonitor*", JOBTYPE_SYSTEM);
    UAContext* ua = new_ua_context(control);
    cancel_job(ua, jcr);
    free_ua_context(ua);
    b_free_jcr(control);
    Dmsg(800, "Have cancelled JCR %p Job=%d\n", (void*)jcr, (int)jcr->JobId);
    b_free_jcr(jcr);
    std::lock_guard<std::mutex> lk(g_cancel_mutex);
    if (--g_cancels_running == 0) g_cancel_done.notify_all();
  }).detach();
}

void job_monitor_watchdog(watchdog_t* self) {
  Dmsg(800, "job_monitor_watchdog %p called\n", (void*)self);
  job_monitor_pass();
}

void job_monitor_destructor(watchdog_t*) {
  if (g_monitor_jcr) {
    b_free_jcr(g_monitor_jcr);
    g_monitor_jcr = nullptr;
  }
}

}  // namespace

void job_monitor_pass() {
  std::vector<DIR_JCR*> to_cancel;
  JCR* j;
  foreach_jcr(j) {
    DIR_JCR* jcr = dir_jcr(j);
    if (jcr->JobId == 0 || job_canceled(jcr)) {
      Dmsg(800, "Skipping JCR=%p Job=%s\n", (void*)jcr, jcr->Job);
      continue;
    }
    JOB* job = jcr->job;
    if (!job || job->max_run_time == 0) continue;
    utime_t now = watchdog_time.load();
    if (now == 0) now = time(nullptr);  // the watchdog thread has not ticked yet
    utime_t run_time = now - jcr->start_time;
    if (run_time < job->max_run_time) {
      Dmsg(200, "Job %p (%s) with MaxRunTime %d not expired\n", (void*)jcr, jcr->Job, (int)job->max_run_time);
      continue;
    }
    set_jcr_job_status(jcr, JOBSTAT_CANCELED);
    Jmsg(jcr, MSG_FATAL, 0, "Max run time exceeded. Job canceled.\n");
    Dmsg(800, "Cancelling JCR %p jobid %d (%s)\n", (void*)jcr, (int)jcr->JobId, jcr->Job);
    jcr->inc_use_count();
    to_cancel.push_back(jcr);
  }
  endeach_jcr(j);
  for (DIR_JCR* jcr : to_cancel) cancel_in_background(jcr);
}

void init_job_server(int max_workers) {
  int stat = jobq_init(&job_queue, max_workers, job_thread);
  if (stat != 0) {
    Emsg(MSG_ABORT, 0, "Could not init job queue: ERR=%s\n", strerror(stat));
    return;
  }
  g_monitor_jcr = new_control_jcr("*JobMonitor*", JOBTYPE_SYSTEM);
  g_monitor = new_watchdog();
  g_monitor->one_shot = false;
  g_monitor->interval = 60;
  g_monitor->callback = job_monitor_watchdog;
  g_monitor->destructor = job_monitor_destructor;
  g_monitor->data = g_monitor_jcr;
  if (!register_watchdog(g_monitor)) {
    // Without the watchdog thread (tests) jobs run without the monitor.
    Dmsg(100, "Job monitor not registered: the watchdog is not running.\n");
    free_watchdog(g_monitor);
    g_monitor = nullptr;
  }
}

bool term_job_server(int max_wait_ms) {
  if (g_monitor) {
    // After stop_watchdog the watchdog owns the dog and has run its destructor.
    if (unregister_watchdog(g_monitor)) free_watchdog(g_monitor);
    g_monitor = nullptr;
  }
  job_monitor_destructor(nullptr);
  return jobq_destroy(&job_queue, max_wait_ms) != ETIMEDOUT;
}

void cancel_running_jobs() {
  std::vector<DIR_JCR*> to_cancel;
  JCR* j;
  foreach_jcr(j) {
    DIR_JCR* jcr = dir_jcr(j);
    if (jcr->JobId == 0 || jcr->JobType == JOBTYPE_SYSTEM || jcr->JobType == JOBTYPE_CONSOLE ||
        job_canceled(jcr)) {
      continue;
    }
    Jmsg(jcr, MSG_WARNING, 0, "Director is shutting down: job canceled.\n");
    jcr->inc_use_count();
    to_cancel.push_back(jcr);
  }
  endeach_jcr(j);
  for (DIR_JCR* jcr : to_cancel) cancel_in_background(jcr);
}

bool wait_for_cancels(int max_wait_ms) {
  std::unique_lock<std::mutex> lk(g_cancel_mutex);
  return g_cancel_done.wait_for(lk, std::chrono::milliseconds(max_wait_ms), [] { return g_cancels_running == 0; });
}
