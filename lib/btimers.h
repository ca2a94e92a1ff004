// Thread, child and connection timers: interrupt a blocked thread, kill a child
// that runs too long or shut down a connection that stalls.
#ifndef WYVORN_LIB_BTIMERS_H
#define WYVORN_LIB_BTIMERS_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "lib/watchdog.h"

struct BSOCK;

enum btimer_type { TYPE_CHILD = 1, TYPE_PTHREAD = 2, TYPE_BSOCK = 3 };

// A running timer; made by start_*_timer (start_bsock_timer in lib/bsock_timer.h)
// and freed by the matching stop. The dog is freed only after a successful
// unregister_watchdog: once stop_watchdog has taken it over it is never freed.
struct btimer_t {
  watchdog_t* wd;             // the watchdog that fires it
  btimer_type type;           // child, thread or connection
  std::atomic<bool> killed;   // set when the timer has fired
  pid_t pid;                  // TYPE_CHILD: the child, leader of its process group
  pthread_t tid;              // TYPE_PTHREAD: the thread to interrupt
  BSOCK* bsock;               // TYPE_BSOCK: the connection to shut down
};

// After `wait` seconds sends `tid` TIMEOUT_SIGNAL (lib/signals.h), so that a
// blocking call returns EINTR, and repeats the signal every second until the
// timer is stopped, in case the thread entered its blocking call just after
// a signal. Needs a running watchdog; returns null when it is not running or
// `wait` is 0. The thread must stop the timer before it ends.
btimer_t* start_thread_timer(pthread_t tid, uint32_t wait);

// Stops and frees a thread timer; a null timer is accepted. When this
// returns the timer sends no more signals. Returns true when it had fired.
bool stop_thread_timer(btimer_t* timer);

// After `wait` seconds sends SIGTERM to the process group `pid` leads (or to
// `pid` alone when it leads none), then SIGKILL one second later. Needs a
// running watchdog; returns null when it is not running or `wait` is 0.
// Stop it before reaping the child, so that a recycled pid is never hit.
btimer_t* start_child_timer(pid_t pid, uint32_t wait);

// Stops and frees a child timer; a null timer is accepted. Returns true
// when it had fired (the child outlived its time limit).
bool stop_child_timer(btimer_t* timer);

#endif  // WYVORN_LIB_BTIMERS_H
