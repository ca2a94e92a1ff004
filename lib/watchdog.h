// Watchdog: one background thread that calls registered callbacks after their intervals.
#ifndef WYVORN_LIB_WATCHDOG_H
#define WYVORN_LIB_WATCHDOG_H

#include <atomic>

#include "lib/base.h"

// One timed callback. The caller fills the first five fields; the rest
// belong to the watchdog.
struct watchdog_t {
  bool one_shot;                           // fire once, then stay registered but idle
  utime_t interval;                        // seconds from registration (and between firings)
  void (*callback)(watchdog_t* wd);        // runs on the watchdog thread
  void (*destructor)(watchdog_t* wd);      // run by stop_watchdog for a dog still registered
  void* data;                              // the owner's
  int64_t next_fire;                       // watchdog's: due time, monotonic microseconds
  bool active;                             // watchdog's: false once a one-shot has fired
};

// Wall-clock seconds when the watchdog thread last woke to run callbacks;
// callbacks compare job start times with it.
extern std::atomic<utime_t> watchdog_time;

// A zeroed watchdog owned by the caller; free it with free_watchdog once it
// is no longer registered.
watchdog_t* new_watchdog();
void free_watchdog(watchdog_t* wd);

// Starts the watchdog thread. Returns 0, or an errno value when the thread
// cannot be started. Starting a running watchdog does nothing.
int start_watchdog();

// Stops the thread and waits for it (unless called from a callback), then
// runs the destructor of every dog still registered and takes the dog over:
// its memory is kept for the life of the process and never reused, so an
// owner still holding it may call unregister_watchdog (which then returns
// false) but must not free it. Returns 0.
int stop_watchdog();

// Schedules `wd` to fire `interval` seconds from now (a repeating dog needs
// an interval of at least 1). Fails (false) when the watchdog is not
// running, `wd` has no callback, is already registered or has a bad
// interval. While registered the dog may only be changed by its own
// callback, which may set `interval` and `one_shot` for what follows.
bool register_watchdog(watchdog_t* wd);

// Removes `wd`; false when it is not registered (or stop_watchdog has taken
// it over); free it only after a true result. When its callback is
// running on the watchdog thread this waits for it to return (unless called
// from that callback), so afterwards the callback no longer runs and the
// caller owns `wd` again.
bool unregister_watchdog(watchdog_t* wd);

#endif  // WYVORN_LIB_WATCHDOG_H
