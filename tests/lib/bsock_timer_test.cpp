// Tests of connection timers: a fired timer fails a blocked read, a stopped one never fires, the timer is the shared
// timer record.
#include "lib/bsock_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/bsock.h"
#include "lib/btimers.h"
#include "lib/watchdog.h"
#include "tests/lib/net_test_util.h"

TEST(BsockTimer, FiredTimerFailsBlockedReadStoppedTimerDoesNot) {
  auto [a, b] = nettest::bsock_pair();
  bnet_suppress_error_messages(b, true);
  btimer_t* t = start_bsock_timer(b, 1);
  ASSERT_NE(t, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_LT(bnet_recv(b), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_TRUE(b->timed_out);
  stop_bsock_timer(t);
  bnet_close(a);
  bnet_close(b);

  auto [c, d] = nettest::bsock_pair();
  t = start_bsock_timer(d, 1);
  ASSERT_NE(t, nullptr);
  stop_bsock_timer(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(bnet_fsend(c, "x"));
  EXPECT_EQ(bnet_recv(d), 1);
  EXPECT_FALSE(d->timed_out);
  stop_bsock_timer(nullptr);
  bnet_close(c);
  bnet_close(d);
}

// A connection timer is the one btimer_t of lib/btimers.h, as every other
// timer: its kind, its connection and its fired mark are where that layout
// has them (a second definition of the type would put other fields there).
TEST(BsockTimer, AConnectionTimerIsTheSharedTimerRecord) {
  auto [a, b] = nettest::bsock_pair();
  bnet_suppress_error_messages(b, true);
  btimer_t* t = start_bsock_timer(b, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->type, TYPE_BSOCK);
  EXPECT_EQ(t->bsock, b);
  ASSERT_NE(t->wd, nullptr);
  EXPECT_EQ(t->wd->data, static_cast<void*>(t));
  EXPECT_FALSE(t->killed.load());
  EXPECT_LT(bnet_recv(b), 0);
  EXPECT_TRUE(t->killed.load());
  stop_bsock_timer(t);
  bnet_close(a);
  bnet_close(b);
}

namespace {

std::atomic<bool> g_in_slow_destructor{false};
std::atomic<bool> g_release_slow_destructor{false};

void never_fires(watchdog_t*) {}

// Holds stop_watchdog between taking the dogs over and running their
// destructors, the window in which a connection is stopped at shut-down.
void slow_destructor(watchdog_t*) {
  g_in_slow_destructor = true;
  while (!g_release_slow_destructor) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// A timer stopped while stop_watchdog is taking the dogs over must leave its
// dog alone: the watchdog still walks it (AddressSanitizer catches a freed one).
TEST(BsockTimer, StopDuringWatchdogShutDownLeavesTheDogToTheWatchdog) {
  stop_watchdog();  // a clean start: the slow dog must be the first one walked
  ASSERT_EQ(start_watchdog(), 0);
  watchdog_t* slow = new_watchdog();
  slow->interval = 60;
  slow->callback = never_fires;
  slow->destructor = slow_destructor;
  ASSERT_TRUE(register_watchdog(slow));
  auto [a, b] = nettest::bsock_pair();
  btimer_t* t = start_bsock_timer(b, 60);
  ASSERT_NE(t, nullptr);

  std::thread stopper([] { stop_watchdog(); });
  while (!g_in_slow_destructor) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_bsock_timer(t);  // its dog is the watchdog's now
  g_release_slow_destructor = true;
  stopper.join();
  // Both dogs were taken over and stay the watchdog's; neither is freed here.
  EXPECT_FALSE(unregister_watchdog(slow));
  bnet_close(a);
  bnet_close(b);
}
