// Operator waits on the steady clock: waiting for the operator at a device
// and waiting for any device to be released.
#include "stored/wait.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/bsock.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/lock.h"

namespace {

// Zero turns heartbeats off. wait_for_sysop copies the value once on entry, so a change takes
// effect with the next wait.
std::atomic<uint64_t> heartbeat_interval{0};

pthread_mutex_t device_release_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wait_device_release = PTHREAD_COND_INITIALIZER;
// Goes up with each release and is compared with a count taken earlier, so a release that comes
// before the waiter sleeps is still noticed.
uint64_t release_count = 0;  // under device_release_mutex

constexpr int DEVICE_WAIT_SECS = 300;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

timespec to_timespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = ns / 1000000000LL;
  ts.tv_nsec = ns % 1000000000LL;
  return ts;
}

// A limit of 0 means no limit: shorter(300, 0) stays 300, while shorter(300, 60) gives 60.
int64_t shorter(int64_t wait, uint64_t limit) {
  if (limit > 0 && (int64_t)limit < wait) return (int64_t)limit;
  return wait;
}

void send_heartbeats(JCR* jcr) {
  if (!jcr) return;
  if (jcr->file_bsock) bnet_sig(jcr->file_bsock, NETSIG_HEARTBEAT);
  if (jcr->dir_bsock) bnet_sig(jcr->dir_bsock, NETSIG_HEARTBEAT);
}

}  // namespace

void set_wait_heartbeat_interval(uint64_t seconds) { heartbeat_interval = seconds; }
uint64_t wait_heartbeat_interval() { return heartbeat_interval; }

// Sleeps on sysop_cond, which gives up the device mutex meanwhile so that other threads can change
// dev_blocked. A canceled job yields 0.
int wait_for_sysop(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  const uint64_t hb = heartbeat_interval;
  const int64_t start = now_ns();
  // -1 makes the first wake-up send a heartbeat however short the sleep was; later ones need hb
  // seconds in between.
  int64_t last_heartbeat = -1;
  int result = 0;

  P(dev->mutex);
  bool unmounted = is_device_unmounted(dev);
  dev->poll = false;
  // The budget lives in the device, so repeated calls draw on the same seconds. With 1000 left, hb
  // 60 and a poll interval of 300, the first sleep is 60 seconds.
  int64_t wait_secs = dev->wait_remaining;
  wait_secs = shorter(wait_secs, hb);
  if (!unmounted) wait_secs = shorter(wait_secs, dev->volume_poll_interval);
  if (!unmounted) {
    dev->prev_blocked_code = dev->dev_blocked;
    dev->dev_blocked = BST_WAITING_FOR_SYSOP;
  }
  // Keeps the state at entry, because the loop reads unmounted again and the blocked code was
  // saved only for a device not unmounted here.
  const bool was_unmounted = unmounted;
  if (!job_canceled(jcr)) {
    for (;;) {
      const int64_t begin = now_ns();
      const int64_t deadline = begin + wait_secs * 1000000000LL;
      timespec ts = to_timespec(deadline);
      int stat = pthread_cond_clockwait(&dev->sysop_cond, &dev->mutex, CLOCK_MONOTONIC, &ts);
      const int64_t after = now_ns();
      const int64_t waited = (after - begin) / 1000000000LL;
      dev->wait_remaining -= (int32_t)waited;
      if (hb > 0 && (last_heartbeat < 0 || (after - last_heartbeat) / 1000000000LL >= (int64_t)hb)) {
        send_heartbeats(jcr);
        last_heartbeat = after;
      }
      if (stat == EINVAL) {
        Jmsg(jcr, M_FATAL, 0, "pthread timedwait error. ERR=%s\n", strerror(stat));
        result = WAIT_ERROR;
        break;
      }
      // Tested before the poll and mount checks, so a used-up budget wins over both.
      if (dev->wait_remaining < 1) {
        result = WAIT_TIMEOUT;
        break;
      }
      unmounted = is_device_unmounted(dev);
      if (!unmounted && dev->volume_poll_interval > 0 &&
          (after - start) / 1000000000LL >= dev->volume_poll_interval) {
        dev->poll = true;
        result = WAIT_POLL;
        break;
      }
      if (dev->dev_blocked == BST_MOUNT) {
        result = WAIT_MOUNT;
        break;
      }
      if (stat != 0) {
        result = WAIT_WAKE;
        break;
      }
      int64_t next = dev->wait_interval - waited;
      if (next < 0) next = 0;
      wait_secs = shorter(next, hb);
      if (job_canceled(jcr)) {
        result = 0;
        break;
      }
    }
    // Once an unmount has been noticed, restoring the saved code would overwrite the unmounted
    // state.
    if (!unmounted && !was_unmounted) dev->dev_blocked = dev->prev_blocked_code;
  } else if (!was_unmounted) {
    // Canceled before waiting: the blocked state is left as it was.
    dev->dev_blocked = dev->prev_blocked_code;
  }
  V(dev->mutex);
  return result;
}

uint64_t device_release_count() {
  P(device_release_mutex);
  uint64_t n = release_count;
  V(device_release_mutex);
  return n;
}

// Take seen from device_release_count() before looking for a device. If it was 4 and a release has
// since made it 5, the loop is skipped and the call returns at once.
bool wait_for_device(JCR* jcr, bool first, uint64_t seen) {
  P(device_release_mutex);
  if (first) Jmsg(jcr, M_MOUNT, 0, "Job %s waiting to reserve a device.\n", jcr ? jcr->Job : "");
  // Computed once outside the loop, so wake-ups without a release do not stretch the 300 seconds.
  timespec ts = to_timespec(now_ns() + DEVICE_WAIT_SECS * 1000000000LL);
  while (release_count == seen) {
    int stat = pthread_cond_clockwait(&wait_device_release, &device_release_mutex, CLOCK_MONOTONIC, &ts);
    if (stat != 0) break;  // time limit reached (or a wait error): look again anyway
  }
  V(device_release_mutex);
  return true;
}

// Reads the count on entry, so releases before this call do not end the wait.
bool wait_for_device(JCR* jcr, bool first) { return wait_for_device(jcr, first, device_release_count()); }

void wake_device_release_waiters() {
  P(device_release_mutex);
  // Raised under the mutex before the broadcast, so every woken waiter finds a changed count and
  // leaves its loop.
  release_count++;
  pthread_cond_broadcast(&wait_device_release);
  V(device_release_mutex);
}
