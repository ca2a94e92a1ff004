// Bounded work queue: items handed to at most a fixed number of worker threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// Items a queue made by workq_init lets wait for a worker; workq_add refuses more.
constexpr int WORKQ_MAX_QUEUED = 128;

// A queue of work items run by worker threads created on demand. Up to `max_sessions`
// engines may be past workq_begin_session at once; up to `max_workers` threads run in
// all, so that items still in their handshake find a worker while every session is
// busy. A worker that finds no work for idle_seconds ends. Fields are private to
// lib/workq.cpp.
struct workq_t {
  struct Item {
    void* item;
    int64_t deadline_ms;  // steady-clock time after which it may not start; 0: none
  };
  std::mutex lock;
  std::condition_variable work;          // an item was queued, or quit was set
  std::condition_variable all_done;      // the last worker ended
  std::condition_variable session_free;  // a session ended, or quit was set
  std::deque<Item> items;                // waiting items, oldest first
  void* (*engine)(void* item) = nullptr;
  void (*expire)(void* item) = nullptr;  // disposes of an item whose deadline passed
  int max_workers = 0;
  int max_sessions = 0;
  int max_queued = WORKQ_MAX_QUEUED;
  int num_workers = 0;                   // workers alive
  int idle_workers = 0;                  // workers waiting for an item
  int sessions = 0;                      // engines past workq_begin_session
  int idle_seconds = 2;
  bool quit = false;
  bool valid = false;
};

// Prepares a queue run by `engine` with at most `threads` workers (at least 1), each of
// them a session, and at most WORKQ_MAX_QUEUED waiting items. Returns 0, or an errno value.
int workq_init(workq_t* wq, int threads, void* (*engine)(void* item));

// Prepares a queue for connections: at most `sessions` engines (at least 1) past
// workq_begin_session at once, `handshakes` more workers for items that have not reached
// it, at most `max_queued` waiting items (at least 1). `expire` (may be null) is called
// instead of `engine` for an item whose deadline passed while it waited; it owns the item.
// Returns 0, or an errno value.
int workq_init_sessions(workq_t* wq, int sessions, int handshakes, int max_queued,
                        void* (*engine)(void* item), void (*expire)(void* item));

// Queues an item; a worker calls engine(item) soon. Items queue up while every worker is
// busy. Returns 0, EINVAL after workq_destroy, EAGAIN when max_queued items already wait,
// or an errno value when no worker could be started and none is alive. On any failure
// the item is not queued and still belongs to the caller.
int workq_add(workq_t* wq, void* item);

// The same for an item that may not start after deadline_ms (workq_clock_ms): past it the item goes to `expire` instead. Items already past their
// deadline are disposed of first, so that they free their room.
int workq_add_by(workq_t* wq, void* item, int64_t deadline_ms);

// The clock of the deadlines: steady-clock milliseconds since its epoch.
int64_t workq_clock_ms();

// Disposes of the waiting items past their deadline (through `expire`). Returns their number.
int workq_expire(workq_t* wq);

// Items queued but not yet taken by a worker.
int workq_pending(workq_t* wq);

// Called by an engine once its item has passed its handshake: waits until fewer than
// max_sessions engines of the calling worker's queue hold a session, then holds one until
// the engine returns. True at once outside a worker or when already holding one; false
// (no session) when the queue is being destroyed.
bool workq_begin_session();

// Stops taking items, lets the workers finish the queued ones and waits for them to end.
// Returns 0.
int workq_destroy(workq_t* wq);
