// Mutex helpers, re-entrant mutex and read-write lock.
#include "lib/locks.h"

#include <cerrno>
#include <cstring>

#include "lib/message.h"

// Wraps pthread mutexes and builds a read-write lock from one mutex, two condition variables and
// four counters. The inner mutex is held only while a call tests or changes the counters; the lock
// itself is owned through r_active or w_active. Callers that must block count themselves in r_wait
// or w_wait, and the unlock that frees the lock reads those counts to choose which side to wake.
// rwl_init must come first, since the other rwl calls test the mark it sets. Failures abort in _p
// and _v, while the brmutex and rwl calls return the error number.
void _p(const char* file, int line, pthread_mutex_t* m) {
  int stat = pthread_mutex_lock(m);
  if (stat != 0) {
    e_msg(file, line, MSG_ABORT, 0, "Mutex lock failure. ERR=%s\n", strerror(stat));
  }
}

void _v(const char* file, int line, pthread_mutex_t* m) {
  int stat = pthread_mutex_unlock(m);
  if (stat != 0) {
    e_msg(file, line, MSG_ABORT, 0, "Mutex unlock failure. ERR=%s\n", strerror(stat));
  }
}

// The recursive type is what lets the holder lock again without blocking on itself. The attribute
// object is needed only during pthread_mutex_init, so it is destroyed whether or not that
// succeeds.
int brmutex_init(brmutex_t* m) {
  pthread_mutexattr_t attr;
  int stat = pthread_mutexattr_init(&attr);
  if (stat != 0) return stat;
  stat = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (stat == 0) stat = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return stat;
}

int brmutex_destroy(brmutex_t* m) { return pthread_mutex_destroy(&m->mutex); }
int brmutex_lock(brmutex_t* m) { return pthread_mutex_lock(&m->mutex); }
int brmutex_unlock(brmutex_t* m) { return pthread_mutex_unlock(&m->mutex); }

namespace {
constexpr int kRwlValid = 0xfacade;
}

int rwl_init(brwlock_t* rwl) {
  rwl->r_active = rwl->w_active = 0;
  rwl->r_wait = rwl->w_wait = 0;
  int stat = pthread_mutex_init(&rwl->mutex, nullptr);
  if (stat != 0) return stat;
  if ((stat = pthread_cond_init(&rwl->read, nullptr)) != 0) {
    pthread_mutex_destroy(&rwl->mutex);
    return stat;
  }
  if ((stat = pthread_cond_init(&rwl->write, nullptr)) != 0) {
    pthread_cond_destroy(&rwl->read);
    pthread_mutex_destroy(&rwl->mutex);
    return stat;
  }
  // Set last, so an init that fails part way does not mark the lock as usable.
  rwl->valid = kRwlValid;
  return 0;
}

bool rwl_is_init(const brwlock_t* rwl) { return rwl->valid == kRwlValid; }

int rwl_destroy(brwlock_t* rwl) {
  if (rwl->valid != kRwlValid) return EINVAL;
  int stat = pthread_mutex_lock(&rwl->mutex);
  if (stat != 0) return stat;
  if (rwl->r_active > 0 || rwl->w_active || rwl->r_wait > 0 || rwl->w_wait > 0) {
    pthread_mutex_unlock(&rwl->mutex);
    return EBUSY;
  }
  // Cleared while the mutex is still held; later calls then get EINVAL. The mutex must be unlocked
  // before it can be destroyed.
  rwl->valid = 0;
  pthread_mutex_unlock(&rwl->mutex);
  int s1 = pthread_mutex_destroy(&rwl->mutex);
  int s2 = pthread_cond_destroy(&rwl->read);
  int s3 = pthread_cond_destroy(&rwl->write);
  return s1 ? s1 : (s2 ? s2 : s3);
}

namespace {

// Wait counters stay right when a waiting thread is cancelled.
void read_release(void* arg) {
  // A cancelled pthread_cond_wait takes the mutex again before cleanup handlers run, so the
  // counter is changed under it and the handler has to unlock it.
  auto* rwl = static_cast<brwlock_t*>(arg);
  rwl->r_wait--;
  pthread_mutex_unlock(&rwl->mutex);
}

void write_release(void* arg) {
  auto* rwl = static_cast<brwlock_t*>(arg);
  rwl->w_wait--;
  pthread_mutex_unlock(&rwl->mutex);
}

}  // namespace

int rwl_readlock(brwlock_t* rwl) {
  if (rwl->valid != kRwlValid) return EINVAL;
  int stat = pthread_mutex_lock(&rwl->mutex);
  if (stat != 0) return stat;
  // Waiting writers hold back new readers too. A thread must therefore not call this while it has
  // the write lock, nor take a second read lock while a writer waits: it would wait for itself.
  if (rwl->w_active || rwl->w_wait > 0) {
    rwl->r_wait++;
    pthread_cleanup_push(read_release, rwl);
    while (rwl->w_active || rwl->w_wait > 0) {
      if ((stat = pthread_cond_wait(&rwl->read, &rwl->mutex)) != 0) break;
    }
    // Drops the handler without running it, so the normal path lowers the counter itself.
    pthread_cleanup_pop(0);
    rwl->r_wait--;
  }
  if (stat == 0) rwl->r_active++;
  pthread_mutex_unlock(&rwl->mutex);
  return stat;
}

int rwl_readtrylock(brwlock_t* rwl) {
  if (rwl->valid != kRwlValid) return EINVAL;
  int stat = pthread_mutex_lock(&rwl->mutex);
  if (stat != 0) return stat;
  if (rwl->w_active) {
    stat = EBUSY;
  } else {
    rwl->r_active++;
  }
  pthread_mutex_unlock(&rwl->mutex);
  return stat;
}

int rwl_readunlock(brwlock_t* rwl) {
  if (rwl->valid != kRwlValid) return EINVAL;
  int stat = pthread_mutex_lock(&rwl->mutex);
  if (stat != 0) return stat;
  if (rwl->r_active <= 0) {
    pthread_mutex_unlock(&rwl->mutex);
    return EPERM;
  }
  rwl->r_active--;
  // Only the last reader out can let a writer in. All waiting writers wake, one gets the lock and
  // the others find w_active set and wait again.
  if (rwl->r_active == 0 && rwl->w_wait > 0) stat = pthread_cond_broadcast(&rwl->write);
  pthread_mutex_unlock(&rwl->mutex);
  return stat;
}

int rwl_writelock(brwlock_t* rwl) {
  if (rwl->valid != kRwlValid) return EINVAL;
  int stat = pthread_mutex_lock(&rwl->mutex);
  if (stat != 0) return stat;
  // writer_id means something only while w_active is above 0, so the depth is tested first.
  if (rwl->w_active && pthread_equal(rwl->writer_id, pthread_self())) {
    rwl->w_active++;
    pthread_mutex_unlock(&rwl->mutex);
    return 0;
  }
  if (rwl->w_active || rwl->r_active > 0) {
    rwl->w_wait++;
    pthread_cleanup_push(write_release, rwl);
    while (rwl->w_active || rwl->r_active > 0) {
      if ((stat = pthread_cond_wait(&rwl->write, &rwl->mutex)) != 0) break;
    }
    pthread_cleanup_pop(0);
    rwl->w_wait--;
  }
  if (stat == 0) {
    rwl->w_active++;
    rwl->writer_id = pthread_self();
  }
  pthread_mutex_unlock(&rwl->mutex);
  return stat;
}

int rwl_writetrylock(brwlock_t* rwl) {
  if (rwl->valid != kRwlValid) return EINVAL;
  int stat = pthread_mutex_lock(&rwl->mutex);
  if (stat != 0) return stat;
  if (rwl->w_active && pthread_equal(rwl->writer_id, pthread_self())) {
    rwl->w_active++;
  } else if (rwl->w_active || rwl->r_active > 0) {
    stat = EBUSY;
  } else {
    rwl->w_active = 1;
    rwl->writer_id = pthread_self();
  }
  pthread_mutex_unlock(&rwl->mutex);
  return stat;
}

int rwl_writeunlock(brwlock_t* rwl) {
  if (rwl->valid != kRwlValid) return EINVAL;
  int stat = pthread_mutex_lock(&rwl->mutex);
  if (stat != 0) return stat;
  if (rwl->w_active <= 0 || !pthread_equal(rwl->writer_id, pthread_self())) {
    pthread_mutex_unlock(&rwl->mutex);
    return EPERM;
  }
  rwl->w_active--;
  // An inner unlock, say depth 2 to 1, wakes nobody.
  if (rwl->w_active == 0) {
    // Writers first, so that a stream of readers cannot starve them.
    if (rwl->w_wait > 0) {
      stat = pthread_cond_broadcast(&rwl->write);
    } else if (rwl->r_wait > 0) {
      stat = pthread_cond_broadcast(&rwl->read);
    }
  }
  pthread_mutex_unlock(&rwl->mutex);
  return stat;
}
