// Mutex helpers, a re-entrant mutex and a read-write lock whose writer may
// take it again.
#pragma once

#include <pthread.h>

// Takes / releases a mutex; a failure (a fault in the caller) is reported as
// an abort message naming the caller's file and line, which ends the daemon.
void _p(const char* file, int line, pthread_mutex_t* m);
void _v(const char* file, int line, pthread_mutex_t* m);
#define P(m) _p(__FILE__, __LINE__, &(m))
#define V(m) _v(__FILE__, __LINE__, &(m))

// Holds a mutex for a scope.
class MutexGuard {
 public:
  MutexGuard(pthread_mutex_t& m, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : m_(m), file_(file), line_(line) {
    _p(file_, line_, &m_);
  }
  ~MutexGuard() { _v(file_, line_, &m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t& m_;
  const char* file_;
  int line_;
};

// A mutex that the thread holding it may take again; each lock needs its unlock.
struct brmutex_t {
  pthread_mutex_t mutex;
};
// Each returns 0 or an error number.
int brmutex_init(brmutex_t* m);
int brmutex_destroy(brmutex_t* m);
int brmutex_lock(brmutex_t* m);
int brmutex_unlock(brmutex_t* m);

// Read-write lock: many readers or one writer; waiting writers go before new
// readers. The thread holding the write lock may take it again (each
// rwl_writelock needs its rwl_writeunlock). A read lock cannot be raised to
// a write lock.
struct brwlock_t {
  pthread_mutex_t mutex;
  pthread_cond_t read;   // readers wait here
  pthread_cond_t write;  // writers wait here
  pthread_t writer_id;   // the thread holding the write lock
  int valid;             // set by rwl_init
  int r_active;          // readers holding the lock
  int w_active;          // write-lock depth of the writer
  int r_wait;            // readers waiting
  int w_wait;            // writers waiting
};

// Each returns 0 or an error number (EINVAL for a lock that was not
// initialised, EBUSY from the try forms and from destroy of a held lock,
// EPERM from an unlock by a thread that does not hold the lock).
int rwl_init(brwlock_t* rwl);
int rwl_destroy(brwlock_t* rwl);
bool rwl_is_init(const brwlock_t* rwl);
int rwl_readlock(brwlock_t* rwl);
int rwl_readtrylock(brwlock_t* rwl);
int rwl_readunlock(brwlock_t* rwl);
int rwl_writelock(brwlock_t* rwl);
int rwl_writetrylock(brwlock_t* rwl);
int rwl_writeunlock(brwlock_t* rwl);
