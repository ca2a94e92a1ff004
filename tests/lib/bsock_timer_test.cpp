// Tests of connection timers: a fired timer fails a blocked read, a stopped one never fires.
#include "lib/bsock_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/bsock.h"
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
