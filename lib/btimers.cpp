// Thread and child timers built on the watchdog.
#include "lib/btimers.h"

#include <signal.h>

#include <cerrno>

#include "lib/signals.h"

namespace {

void thread_timer_fired(watchdog_t* wd) {
  btimer_t* t = static_cast<btimer_t*>(wd->data);
  t->killed.store(true);
  interrupt_thread(t->tid);
  wd->interval = 1;  // again each second until stopped
}

void signal_child_group(pid_t pid, int sig) {
  // A negative pid addresses the process group; ESRCH means no such group exists, so the process
  // alone is signalled.
  if (kill(-pid, sig) != 0 && errno == ESRCH) kill(pid, sig);
}

void child_timer_fired(watchdog_t* wd) {
  btimer_t* t = static_cast<btimer_t*>(wd->data);
  // exchange returns the old value, so the first firing sends SIGTERM and the next SIGKILL: with a
  // wait of 30, at about 30 and 31 seconds.
  if (!t->killed.exchange(true)) {
    signal_child_group(t->pid, SIGTERM);
    wd->interval = 1;  // grace before SIGKILL
  } else {
    signal_child_group(t->pid, SIGKILL);
    wd->one_shot = true;
  }
}

btimer_t* start_timer(btimer_type type, uint32_t wait, pid_t pid, pthread_t tid) {
  if (wait == 0) return nullptr;
  btimer_t* t = new btimer_t{};
  t->type = type;
  t->pid = pid;
  t->tid = tid;
  t->wd = new_watchdog();
  // Both callbacks rely on firing again: one repeats its signal, the other follows up with
  // SIGKILL.
  t->wd->one_shot = false;
  t->wd->interval = wait;
  t->wd->callback = type == TYPE_CHILD ? child_timer_fired : thread_timer_fired;
  t->wd->data = t;
  // On success the caller owns the timer; otherwise both objects are freed here.
  if (register_watchdog(t->wd)) return t;
  free_watchdog(t->wd);
  delete t;
  return nullptr;
}

bool stop_timer(btimer_t* t) {
  if (t == nullptr) return false;
  // After stop_watchdog the dog is the watchdog's (unregister says false).
  if (unregister_watchdog(t->wd)) free_watchdog(t->wd);
  // Read only after unregistering, which waits for a running callback, so a late firing still
  // counts and t is no longer in use when deleted.
  bool fired = t->killed.load();
  delete t;
  return fired;
}

}  // namespace

btimer_t* start_thread_timer(pthread_t tid, uint32_t wait) {
  return start_timer(TYPE_PTHREAD, wait, 0, tid);
}

bool stop_thread_timer(btimer_t* timer) { return stop_timer(timer); }

btimer_t* start_child_timer(pid_t pid, uint32_t wait) {
  return start_timer(TYPE_CHILD, wait, pid, pthread_t());
}

bool stop_child_timer(btimer_t* timer) { return stop_timer(timer); }
