// Read-write lock and re-entrant mutex.
#include "lib/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

// Probes locks while they are held, mostly from a second thread, and checks who is let in and who
// is refused. The probes use the try calls, so a refusal comes back as EBUSY instead of hanging
// the test. A probing thread leaves its result in an atomic and is joined before the main thread
// compares it.
TEST(Rwlock, WriterMayTakeItAgainAndOthersWait) {
  brwlock_t rwl;
  ASSERT_EQ(rwl_init(&rwl), 0);
  ASSERT_EQ(rwl_writelock(&rwl), 0);
  ASSERT_EQ(rwl_writelock(&rwl), 0);  // same thread again
  std::atomic<int> other{-1};
  std::thread t([&] {
    other = rwl_writetrylock(&rwl);
    // A read lock granted beside the writer would turn the result into 100, so the one EBUSY check
    // after the join covers both try calls.
    if (rwl_readtrylock(&rwl) == 0) other = 100;
    EXPECT_EQ(rwl_writeunlock(&rwl), EPERM);  // not the holder
  });
  t.join();
  EXPECT_EQ(other, EBUSY);
  EXPECT_EQ(rwl_writeunlock(&rwl), 0);
  // Still held once: another thread is refused.
  std::thread t2([&] { other = rwl_writetrylock(&rwl); });
  t2.join();
  EXPECT_EQ(other, EBUSY);
  EXPECT_EQ(rwl_destroy(&rwl), EBUSY);
  EXPECT_EQ(rwl_writeunlock(&rwl), 0);
  EXPECT_EQ(rwl_writeunlock(&rwl), EPERM);
  EXPECT_EQ(rwl_destroy(&rwl), 0);
  EXPECT_FALSE(rwl_is_init(&rwl));
  EXPECT_EQ(rwl_readlock(&rwl), EINVAL);
}

TEST(Rwlock, ReadersShareWritersExclude) {
  brwlock_t rwl;
  ASSERT_EQ(rwl_init(&rwl), 0);
  ASSERT_EQ(rwl_readlock(&rwl), 0);
  std::atomic<int> r{-1}, w{-1};
  std::thread t([&] {
    r = rwl_readtrylock(&rwl);
    // Giving the share back first leaves the main thread's read lock as the sole reason for the
    // write attempt to be refused.
    if (r == 0) rwl_readunlock(&rwl);
    w = rwl_writetrylock(&rwl);
  });
  t.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(w, EBUSY);
  EXPECT_EQ(rwl_readunlock(&rwl), 0);
  EXPECT_EQ(rwl_readunlock(&rwl), EPERM);

  // Many threads adding under the write lock lose no update, and a writer
  // waiting for readers gets the lock once they leave.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2000; k++) {
        if (i % 2) {
          rwl_readlock(&rwl);
          volatile long seen = counter;
          (void)seen;
          rwl_readunlock(&rwl);
        } else {
          rwl_writelock(&rwl);
          rwl_writelock(&rwl);
          counter++;
          rwl_writeunlock(&rwl);
          rwl_writeunlock(&rwl);
        }
      }
    });
  }
  for (auto& t3 : threads) t3.join();
  // Threads 0, 2, 4 and 6 write and the odd ones read, so 4 * 2000 = 8000 additions must all
  // survive.
  EXPECT_EQ(counter, 4 * 2000);
  EXPECT_EQ(rwl_destroy(&rwl), 0);
}

TEST(ReentrantMutex, HolderTakesItAgain) {
  brmutex_t m;
  ASSERT_EQ(brmutex_init(&m), 0);
  ASSERT_EQ(brmutex_lock(&m), 0);
  ASSERT_EQ(brmutex_lock(&m), 0);
  std::atomic<int> other{-1};
  std::thread t([&] { other = pthread_mutex_trylock(&m.mutex); });
  t.join();
  EXPECT_EQ(other, EBUSY);
  EXPECT_EQ(brmutex_unlock(&m), 0);
  EXPECT_EQ(brmutex_unlock(&m), 0);
  std::thread t2([&] {
    other = pthread_mutex_trylock(&m.mutex);
    if (other == 0) pthread_mutex_unlock(&m.mutex);
  });
  t2.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(brmutex_destroy(&m), 0);
}

TEST(MutexHelpers, PAndVAndTheGuard) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  P(m);
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
  V(m);
  {
    MutexGuard g(m);
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
  }
  // This trylock succeeds because the guard let go at the end of its scope, and it takes the mutex
  // itself, hence the unlock after it.
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  pthread_mutex_unlock(&m);
}
