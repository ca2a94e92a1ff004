// Bounded work queue: items handed to at most a fixed number of worker threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

// A queue of work items run by up to max_workers threads, created on demand. A worker
// that finds no work for idle_seconds ends. Fields are private to lib/workq.cpp.
struct workq_t {
  std::mutex lock;
  std::condition_variable work;       // an item was queued, or quit was set
  std::condition_variable all_done;   // the last worker ended
  std::deque<void*> items;            // waiting items, oldest first
  void* (*engine)(void* item) = nullptr;
  int max_workers = 0;
  int num_workers = 0;                // workers alive
  int idle_workers = 0;               // workers waiting for an item
  int idle_seconds = 2;
  bool quit = false;
  bool valid = false;
};

// Prepares a queue run by `engine` with at most `threads` workers (at least 1).
// Returns 0, or an errno value.
int workq_init(workq_t* wq, int threads, void* (*engine)(void* item));

// Queues an item; a worker calls engine(item) soon. Items queue up while every worker is
// busy. Returns 0, EINVAL after workq_destroy, or an errno value when no worker could
// be started and none is alive (the item is then not queued).
int workq_add(workq_t* wq, void* item);

// Items queued but not yet taken by a worker.
int workq_pending(workq_t* wq);

// Stops taking items, lets the workers finish the queued ones and waits for them to end.
// Returns 0.
int workq_destroy(workq_t* wq);
