// Device locking and blocking between threads, and the lock hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stored/lock.h"
#include "tests/stored/sd_fixture.h"

namespace {

// Checks who may pass a blocked device and who must wait, using a file device shared by two
// threads. Blocking records a state and the thread that set it: that thread still gets the lock,
// while others are counted in waiter_count until the device is unblocked. A takeover swaps in
// another state and thread, and handing back restores the saved pair.
class DeviceLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, 0);
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override { dev->term(); }
  // Waits up to 5 s for `flag`.
  static bool eventually(const std::atomic<bool>& flag) {
    // 500 rounds of 10 ms make the 5 s. The flag is read once more on return, so a change during
    // the last sleep still counts.
    for (int i = 0; i < 500 && !flag; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
  }
  TempDir dir;
  std::unique_ptr<TestDevRes> res;
  DEVICE* dev = nullptr;
};

}  // namespace

TEST_F(DeviceLocks, WaiterIsWokenByUnblock) {
  dev->block(BST_DOING_ACQUIRE);
  // The owner locks and unlocks freely.
  for (int i = 0; i < 3; i++) {
    lock_device(dev);
    unlock_device(dev);
  }
  std::atomic<bool> got{false};
  std::thread other([&] {
    lock_device(dev);
    got = true;
    unlock_device(dev);
  });
  // The other thread is parked until the device is unblocked.
  for (int i = 0; i < 50 && dev->waiter_count == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dev->waiter_count, 1);
  // Gives a waiter that got through wrongly the time to set `got` before it is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  dev->unblock();
  EXPECT_TRUE(eventually(got));
  other.join();
  EXPECT_EQ(dev->waiter_count, 0);
  EXPECT_EQ(dev->get_blocked(), BST_NOT_BLOCKED);
}

TEST_F(DeviceLocks, StolenLockIsGivenBackExactly) {
  std::atomic<bool> job_blocked{false}, release{false};
  pthread_t job_thread{};
  std::thread job([&] {
    // Stored before job_blocked is set, so the test thread can read it once it has seen that flag.
    job_thread = pthread_self();
    dev->block(BST_WAITING_FOR_SYSOP);
    job_blocked = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(eventually(job_blocked));

  // A Director command takes the device over while the job waits.
  P(dev->mutex);
  s_steal_lock hold;
  // The takeover and the return both run with the device mutex held, and `hold` keeps the job's
  // state and thread in between.
  steal_device_lock(dev, &hold, BST_WRITING_LABEL);
  EXPECT_EQ(dev->get_blocked(), BST_WRITING_LABEL);
  EXPECT_TRUE(pthread_equal(dev->blocking_thread, pthread_self()));
  lock_device(dev);  // the command now owns it: no wait
  unlock_device(dev);
  give_back_device_lock(dev, &hold);
  EXPECT_EQ(dev->get_blocked(), BST_WAITING_FOR_SYSOP);
  EXPECT_TRUE(pthread_equal(dev->blocking_thread, job_thread));
  V(dev->mutex);
  EXPECT_FALSE(is_device_unmounted(dev));

  // The job thread is kept alive until here so that its thread id is still valid in the comparison
  // above.
  release = true;
  job.join();
  P(dev->mutex);
  // The returned block is still in force after the job thread has ended, so it is lifted here
  // before the device is torn down.
  unblock_device(dev);
  V(dev->mutex);
}

TEST_F(DeviceLocks, UnmountedStates) {
  for (int st : {BST_UNMOUNTED, BST_UNMOUNTED_WAITING_FOR_SYSOP}) {
    dev->block(st);
    EXPECT_TRUE(is_device_unmounted(dev));
    EXPECT_STRNE(dev->print_blocked(), "unknown blocked code");
    dev->unblock();
  }
  // Set directly to a value with no name, to reach the fallback text; it is reset below so that
  // TearDown ends an unblocked device.
  dev->dev_blocked = 77;
  EXPECT_STREQ(dev->print_blocked(), "unknown blocked code");
  dev->dev_blocked = BST_NOT_BLOCKED;
}

// For a file device, success does not mean open: the call returns true and leaves the device
// closed.
TEST_F(DeviceLocks, FirstOpenOfAFileDeviceOpensNothing) {
  DCR* dcr = make_dcr(dev, nullptr);
  EXPECT_TRUE(first_open_device(dcr));
  EXPECT_FALSE(dev->is_open());
  destroy_dcr(dcr);
}
