// Bounded work queue: worker threads created on demand up to a limit, a bounded wait line.
#include "lib/workq.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace {

// The queue the calling worker serves, and whether its engine holds a session.
thread_local workq_t* t_queue = nullptr;
// workq_begin_session sets this on the engine's own thread; workq_server gives the session back
// once the engine returns.
thread_local bool t_in_session = false;

bool expired(const workq_t::Item& it, int64_t now) {
  // The deadline itself counts as past: an item with deadline 500 is expired at clock 500.
  return it.deadline_ms != 0 && now >= it.deadline_ms;
}

// Takes the waiting items past their deadline out of the queue (lock held).
std::vector<void*> take_expired(workq_t* wq) {
  std::vector<void*> out;
  // Without an expire handler the items stay queued and run whatever their deadline.
  if (!wq->expire) return out;
  const int64_t now = workq_clock_ms();
  // The stable partition keeps the remaining items oldest first.
  auto keep = std::stable_partition(wq->items.begin(), wq->items.end(),
                                    [now](const workq_t::Item& it) { return !expired(it, now); });
  for (auto it = keep; it != wq->items.end(); ++it) out.push_back(it->item);
  wq->items.erase(keep, wq->items.end());
  return out;
}

// Body of a detached worker. It holds the lock except while it waits or runs an item, so the
// counters change only under the lock.
void* workq_server(void* arg) {
  auto* wq = static_cast<workq_t*>(arg);
  t_queue = wq;
  std::unique_lock<std::mutex> lk(wq->lock);
  for (;;) {
    while (wq->items.empty() && !wq->quit) {
      wq->idle_workers++;
      // False means the idle time ran out with no item and no quit; a spurious wakeup just goes on
      // waiting.
      bool woke = wq->work.wait_for(lk, std::chrono::seconds(wq->idle_seconds),
                                    [wq] { return !wq->items.empty() || wq->quit; });
      wq->idle_workers--;
      if (!woke) break;
    }
    if (wq->items.empty()) break;  // idle too long, or quitting with nothing left
    workq_t::Item it = wq->items.front();
    wq->items.pop_front();
    // The engine may call workq_begin_session, which takes this same non-recursive mutex.
    lk.unlock();
    // The deadline may have passed since take_expired last looked, so it is checked again just
    // before the start.
    if (wq->expire && expired(it, workq_clock_ms())) {
      wq->expire(it.item);
    } else {
      wq->engine(it.item);
    }
    lk.lock();
    if (t_in_session) {
      t_in_session = false;
      wq->sessions--;
      wq->session_free.notify_one();
    }
  }
  // The count drops under the lock, so workq_destroy cannot miss it between its test and its wait.
  if (--wq->num_workers == 0) wq->all_done.notify_all();
  t_queue = nullptr;
  return nullptr;
}

}  // namespace

int64_t workq_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int workq_init_sessions(workq_t* wq, int sessions, int handshakes, int max_queued,
                        void* (*engine)(void* item), void (*expire)(void* item)) {
  std::lock_guard<std::mutex> guard(wq->lock);
  if (!engine) return EINVAL;
  wq->engine = engine;
  wq->expire = expire;
  wq->max_sessions = sessions > 0 ? sessions : 1;
  // With 4 sessions and 2 handshakes, 6 workers may run: 4 holding sessions and 2 on items still
  // before workq_begin_session.
  wq->max_workers = wq->max_sessions + std::max(handshakes, 0);
  wq->max_queued = max_queued > 0 ? max_queued : 1;
  wq->num_workers = 0;
  wq->idle_workers = 0;
  wq->sessions = 0;
  wq->quit = false;
  wq->items.clear();
  wq->valid = true;
  return 0;
}

int workq_init(workq_t* wq, int threads, void* (*engine)(void* item)) {
  return workq_init_sessions(wq, threads, 0, WORKQ_MAX_QUEUED, engine, nullptr);
}

int workq_add_by(workq_t* wq, void* item, int64_t deadline_ms) {
  std::vector<void*> stale;
  int rc = 0;
  {
    std::lock_guard<std::mutex> guard(wq->lock);
    if (!wq->valid || wq->quit) return EINVAL;
    stale = take_expired(wq);
    if (static_cast<int>(wq->items.size()) >= wq->max_queued) {
      rc = EAGAIN;
    } else {
      wq->items.push_back({item, deadline_ms});
      // A waiting worker takes it; otherwise start one while the limit allows.
      if (wq->idle_workers < static_cast<int>(wq->items.size()) &&
          wq->num_workers < wq->max_workers) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        int prc = pthread_create(&tid, &attr, workq_server, wq);
        pthread_attr_destroy(&attr);
        if (prc == 0) {
          // The new thread first blocks on the lock held here, so it cannot lower the count before
          // this raises it.
          wq->num_workers++;
        } else if (wq->num_workers == 0) {
          // With no worker alive nothing would take the item. If others are alive it stays queued
          // and the failed start is not reported.
          wq->items.pop_back();
          rc = prc;
        }
      }
      if (rc == 0) wq->work.notify_one();
    }
  }
  // Handlers run without the lock, and also when the new item was refused.
  for (void* s : stale) wq->expire(s);
  return rc;
}

int workq_add(workq_t* wq, void* item) { return workq_add_by(wq, item, 0); }

int workq_expire(workq_t* wq) {
  std::vector<void*> stale;
  {
    std::lock_guard<std::mutex> guard(wq->lock);
    stale = take_expired(wq);
  }
  for (void* s : stale) wq->expire(s);
  return static_cast<int>(stale.size());
}

int workq_pending(workq_t* wq) {
  std::lock_guard<std::mutex> guard(wq->lock);
  return static_cast<int>(wq->items.size());
}

bool workq_begin_session() {
  workq_t* wq = t_queue;
  if (!wq || t_in_session) return true;
  std::unique_lock<std::mutex> lk(wq->lock);
  wq->session_free.wait(lk, [wq] { return wq->sessions < wq->max_sessions || wq->quit; });
  // Quitting alone does not refuse a session: an engine that finds one free still gets it.
  if (wq->sessions >= wq->max_sessions) return false;  // quitting
  wq->sessions++;
  t_in_session = true;
  return true;
}

int workq_destroy(workq_t* wq) {
  std::unique_lock<std::mutex> lk(wq->lock);
  if (!wq->valid) return 0;
  wq->quit = true;
  wq->work.notify_all();
  wq->session_free.notify_all();
  // Workers drain the queue before they end. A call from an engine would wait for its own worker
  // forever.
  wq->all_done.wait(lk, [wq] { return wq->num_workers == 0; });
  wq->valid = false;
  return 0;
}
