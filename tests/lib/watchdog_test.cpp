// Tests of the watchdog and of the thread timer built on it.
#include "lib/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <thread>

#include "lib/bsys.h"
#include "lib/btimers.h"

namespace {

std::atomic<int> g_fired{0};
std::atomic<int> g_destroyed{0};

void count_fire(watchdog_t*) { g_fired++; }
void count_destroy(watchdog_t*) { g_destroyed++; }

watchdog_t* make_dog(bool one_shot, utime_t interval, void (*cb)(watchdog_t*)) {
  watchdog_t* wd = new_watchdog();
  wd->one_shot = one_shot;
  wd->interval = interval;
  wd->callback = cb;
  return wd;
}

TEST(Watchdog, RepeatingAndOneShotCallbacksFire) {
  stop_watchdog();  // an earlier test of this process may have started it
  watchdog_t* early = make_dog(false, 1, count_fire);
  bool registered = register_watchdog(early);
  EXPECT_FALSE(registered);  // not started yet
  // A dog still registered is the watchdog's to walk: never free it.
  if (registered) {
    ASSERT_TRUE(unregister_watchdog(early));
  }
  ASSERT_EQ(start_watchdog(), 0);
  watchdog_t* spinning = make_dog(false, 0, count_fire);
  EXPECT_FALSE(register_watchdog(spinning));
  free_watchdog(spinning);
  free_watchdog(early);

  g_fired = 0;
  watchdog_t* repeating = make_dog(false, 1, count_fire);
  ASSERT_TRUE(register_watchdog(repeating));
  EXPECT_FALSE(register_watchdog(repeating));  // twice
  auto start = std::chrono::steady_clock::now();
  while (g_fired < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    bmicrosleep(0, 10000);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(unregister_watchdog(repeating));
  EXPECT_EQ(g_fired.load(), 2);
  EXPECT_GT(took, 1.9);  // once a second, not faster
  EXPECT_FALSE(unregister_watchdog(repeating));
  free_watchdog(repeating);

  g_fired = 0;
  watchdog_t* once = make_dog(true, 0, count_fire);
  ASSERT_TRUE(register_watchdog(once));
  bmicrosleep(1, 200000);
  EXPECT_EQ(g_fired.load(), 1);
  EXPECT_GE(watchdog_time.load(), time(nullptr) - 2);
  EXPECT_TRUE(unregister_watchdog(once));  // fired, but still registered until removed
  free_watchdog(once);
  stop_watchdog();
}

std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_callback_finished{false};

void slow_callback(watchdog_t*) {
  g_in_callback = true;
  bmicrosleep(0, 400000);
  g_callback_finished = true;
}

TEST(Watchdog, UnregisterWaitsForRunningCallback) {
  ASSERT_EQ(start_watchdog(), 0);
  watchdog_t* wd = make_dog(true, 0, slow_callback);
  ASSERT_TRUE(register_watchdog(wd));
  while (!g_in_callback) bmicrosleep(0, 1000);
  EXPECT_TRUE(unregister_watchdog(wd));
  EXPECT_TRUE(g_callback_finished.load());
  free_watchdog(wd);  // safe: the callback has returned
  stop_watchdog();
}

TEST(Watchdog, StopRunsDestructorsOfRegisteredDogs) {
  ASSERT_EQ(start_watchdog(), 0);
  g_destroyed = 0;
  watchdog_t* dogs[3];
  for (watchdog_t*& wd : dogs) {
    wd = make_dog(false, 60, count_fire);
    wd->destructor = count_destroy;
    ASSERT_TRUE(register_watchdog(wd));
  }
  btimer_t* timer = start_thread_timer(pthread_self(), 60);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(stop_watchdog(), 0);
  EXPECT_EQ(g_destroyed.load(), 3);
  // Owners that still hold their dogs or timers may let go of them safely,
  // even once new dogs are about.
  ASSERT_EQ(start_watchdog(), 0);
  watchdog_t* fresh = make_dog(false, 60, count_fire);
  ASSERT_TRUE(register_watchdog(fresh));
  for (watchdog_t* wd : dogs) EXPECT_FALSE(unregister_watchdog(wd));
  EXPECT_FALSE(stop_thread_timer(timer));
  EXPECT_TRUE(unregister_watchdog(fresh));
  free_watchdog(fresh);
  stop_watchdog();
}

// A thread blocked in read() on an empty pipe is woken by its timer; a timer
// stopped in time never signals.
TEST(ThreadTimer, InterruptsBlockedCall) {
  ASSERT_EQ(start_watchdog(), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> read_result{1};
  std::atomic<int> read_errno{0};
  std::atomic<bool> fired{false};
  std::thread reader([&] {
    btimer_t* timer = start_thread_timer(pthread_self(), 1);
    ASSERT_NE(timer, nullptr);
    char c;
    read_result = static_cast<int>(read(fds[0], &c, 1));
    read_errno = errno;
    fired = stop_thread_timer(timer);
  });
  reader.join();
  EXPECT_EQ(read_result.load(), -1);
  EXPECT_EQ(read_errno.load(), EINTR);
  EXPECT_TRUE(fired.load());

  std::thread quiet([&] {
    btimer_t* timer = start_thread_timer(pthread_self(), 1);
    ASSERT_NE(timer, nullptr);
    fired = stop_thread_timer(timer);
    char c;
    read_result = static_cast<int>(read(fds[0], &c, 1));  // only the write below ends it
  });
  bmicrosleep(1, 600000);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  quiet.join();
  EXPECT_FALSE(fired.load());
  EXPECT_EQ(read_result.load(), 1);
  EXPECT_EQ(start_thread_timer(pthread_self(), 0), nullptr);
  close(fds[0]);
  close(fds[1]);
  stop_watchdog();
}

}  // namespace
