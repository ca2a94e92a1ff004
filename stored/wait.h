// Operator waits: a job held on a device until the operator acts, and a job
// held until some device is released.
#pragma once

#include <cstdint>

struct DCR;
struct JCR;

// Results of wait_for_sysop; 0 when the job is canceled.
enum {
  WAIT_ERROR = 1,    // the timed wait failed
  WAIT_TIMEOUT = 2,  // the device's remaining wait is used up
  WAIT_POLL = 3,     // time to poll the device
  WAIT_MOUNT = 4,    // an operator mount command arrived
  WAIT_WAKE = 5,     // the wait ran out before the remaining time was used up
};

// Seconds between heartbeats to a waiting job's peers (0: none). Set at
// start-up from the Storage resource.
void set_wait_heartbeat_interval(uint64_t seconds);
uint64_t wait_heartbeat_interval();

// Waits on the device's sysop_cond until the operator acts, the poll
// interval passes or the remaining wait is used up; the device shows
// BST_WAITING_FOR_SYSOP meanwhile (unless unmounted by the operator). Takes
// and releases the device mutex itself. Deadlines are on the steady clock.
int wait_for_sysop(DCR* dcr);

// The count of device releases so far; read it before a search so that a
// release between the search and the wait is not missed.
uint64_t device_release_count();

// Waits up to 300 seconds for a device release (returns at once when one
// happened since `seen` was read); "first" puts the waiting note into the
// job's messages. Always true. Call without the reservations lock.
bool wait_for_device(JCR* jcr, bool first, uint64_t seen);
bool wait_for_device(JCR* jcr, bool first);

// Wakes every job waiting for a device release (DCR detach, mount and
// cancel commands, shut-down).
void wake_device_release_waiters();
