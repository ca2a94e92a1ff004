// Bounded work queue: worker threads created on demand up to a limit.
#include "lib/workq.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>

namespace {

void* workq_server(void* arg) {
  auto* wq = static_cast<workq_t*>(arg);
  std::unique_lock<std::mutex> lk(wq->lock);
  for (;;) {
    while (wq->items.empty() && !wq->quit) {
      wq->idle_workers++;
      bool woke = wq->work.wait_for(lk, std::chrono::seconds(wq->idle_seconds),
                                    [wq] { return !wq->items.empty() || wq->quit; });
      wq->idle_workers--;
      if (!woke) break;
    }
    if (wq->items.empty()) break;  // idle too long, or quitting with nothing left
    void* item = wq->items.front();
    wq->items.pop_front();
    lk.unlock();
    wq->engine(item);
    lk.lock();
  }
  if (--wq->num_workers == 0) wq->all_done.notify_all();
  return nullptr;
}

}  // namespace

int workq_init(workq_t* wq, int threads, void* (*engine)(void* item)) {
  std::lock_guard<std::mutex> guard(wq->lock);
  if (!engine) return EINVAL;
  wq->engine = engine;
  wq->max_workers = threads > 0 ? threads : 1;
  wq->num_workers = 0;
  wq->idle_workers = 0;
  wq->quit = false;
  wq->items.clear();
  wq->valid = true;
  return 0;
}

int workq_add(workq_t* wq, void* item) {
  std::lock_guard<std::mutex> guard(wq->lock);
  if (!wq->valid || wq->quit) return EINVAL;
  wq->items.push_back(item);
  // A waiting worker takes it; otherwise start one while the limit allows.
  if (wq->idle_workers >= static_cast<int>(wq->items.size())) {
    wq->work.notify_one();
    return 0;
  }
  if (wq->num_workers < wq->max_workers) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, workq_server, wq);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      wq->num_workers++;
    } else if (wq->num_workers == 0) {
      wq->items.pop_back();
      return rc;
    }
  }
  wq->work.notify_one();
  return 0;
}

int workq_pending(workq_t* wq) {
  std::lock_guard<std::mutex> guard(wq->lock);
  return static_cast<int>(wq->items.size());
}

int workq_destroy(workq_t* wq) {
  std::unique_lock<std::mutex> lk(wq->lock);
  if (!wq->valid) return 0;
  wq->quit = true;
  wq->work.notify_all();
  wq->all_done.wait(lk, [wq] { return wq->num_workers == 0; });
  wq->valid = false;
  return 0;
}
