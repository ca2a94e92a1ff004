// Operator waits: time-outs, heartbeats, polls, mount wake-ups, canceled
// jobs, and device releases that come before or during a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/jcr.h"
#include "lib/locks.h"
#include "stored/acquire.h"
#include "stored/wait.h"
#include "tests/stored/devuse_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs wait_for_sysop() and wait_for_device() against short timers set by hand. SysopWait gives
// each test one file device left in BST_DOING_ACQUIRE, so a test can see that the wait puts back
// the state it found. Elapsed time tells which event ended a wait.
struct SysopWait : ::testing::Test {
  DevUseEnv env;
  DEVRES* res = nullptr;
  SD_JCR* jcr = nullptr;
  DCR* dcr = nullptr;
  void SetUp() override {
    res = env.add_file_device("File-1");
    res->dev = init_dev(nullptr, res);
    jcr = make_jcr(71);
    dcr = new_dcr(jcr, res->dev);
    res->dev->dev_blocked = BST_DOING_ACQUIRE;
  }
  void TearDown() override {
    // The interval is set outside the fixture, so a row's 1 second heartbeat would otherwise carry
    // over into later tests.
    set_wait_heartbeat_interval(0);
    jcr->dir_bsock = nullptr;
    free_dcr(dcr);
    destroy_jcr(jcr);
  }
  // All three are in seconds; a poll of 0 means no polling.
  void set_wait(int remaining, int interval, int poll) {
    res->dev->wait_remaining = remaining;
    res->dev->wait_interval = interval;
    res->dev->volume_poll_interval = poll;
  }
};

TEST_F(SysopWait, ResultsByTimers) {
  struct {
    const char* what;
    int remaining, interval, poll, heartbeat;
    int want;
    double min_s, max_s;
    bool heartbeat_sent, poll_set;
  } rows[] = {
      {"no heartbeat, no poll: one wait, then time-out", 1, 1, 0, 0, WAIT_TIMEOUT, 0.9, 2.5, false, false},
      {"heartbeat shorter than the wait: wake and beat", 5, 5, 0, 1, WAIT_WAKE, 0.9, 2.5, true, false},
      {"poll interval passes", 10, 10, 1, 0, WAIT_POLL, 0.9, 2.5, false, true},
  };
  // In each row one timer runs out first, after 1 second. With a heartbeat of 1 and a wait of 5, a
  // return before 2.5 seconds shows that the heartbeat ended the wait.
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    DirPair pair;
    jcr->dir_bsock = pair.dir;
    set_wait_heartbeat_interval(row.heartbeat);
    set_wait(row.remaining, row.interval, row.poll);
    auto start = Clock::now();
    EXPECT_EQ(row.want, wait_for_sysop(dcr));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(took, row.min_s);
    EXPECT_LE(took, row.max_s);
    EXPECT_EQ(BST_DOING_ACQUIRE, res->dev->dev_blocked);  // the previous state is back
    EXPECT_EQ(row.poll_set, res->dev->poll);
    auto got = pair.read_all(50);
    // The empty test comes first because a row without a heartbeat may leave no message to index.
    EXPECT_EQ(row.heartbeat_sent, !got.empty() && got[0] == "<sig -6>");
    // The socket belongs to this row's DirPair, which is destroyed here, so the job must let go of
    // it.
    jcr->dir_bsock = nullptr;
  }
}

TEST_F(SysopWait, MountCommandWakesTheJobAtOnce) {
  set_wait(60, 60, 0);
  std::thread op([&] {
    // The delay lets the main thread enter its wait; the state checked under the mutex then proves
    // that it did.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    P(res->dev->mutex);
    EXPECT_EQ(BST_WAITING_FOR_SYSOP, res->dev->dev_blocked);
    res->dev->dev_blocked = BST_MOUNT;
    pthread_cond_broadcast(&res->dev->sysop_cond);
    V(res->dev->mutex);
  });
  auto start = Clock::now();
  EXPECT_EQ(WAIT_MOUNT, wait_for_sysop(dcr));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  op.join();
}

TEST_F(SysopWait, CanceledJobReturnsAtOnceLeavingTheDeviceAsItWas) {
  set_wait(60, 60, 0);
  // Canceled before the call, so a wait that slept before looking at the job status would overrun
  // the 500 ms limit.
  set_jcr_job_status(jcr, JOBSTAT_CANCELED);
  auto start = Clock::now();
  EXPECT_EQ(0, wait_for_sysop(dcr));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(BST_DOING_ACQUIRE, res->dev->dev_blocked);
}

TEST(DeviceWait, AReleaseBeforeOrDuringTheWaitEndsIt) {
  SD_JCR* jcr = make_jcr(72);
  // A release between reading the count and waiting is not lost.
  uint64_t seen = device_release_count();
  wake_device_release_waiters();
  auto start = Clock::now();
  // The release has already moved the count past seen, and that difference ends the wait, as no
  // further wake-up comes.
  EXPECT_TRUE(wait_for_device(jcr, false, seen));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
  // A release during the wait ends it promptly.
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wake_device_release_waiters();
  });
  start = Clock::now();
  // No earlier count is passed, so the thread's 200 ms delay is what places the release inside the
  // wait.
  EXPECT_TRUE(wait_for_device(jcr, true));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  t.join();
  destroy_jcr(jcr);
}

}  // namespace
