// Smart allocation counters and pool buffers.
#include "lib/mem_pool.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/message.h"

// Exercises the counted allocator and the pools of reusable buffers, down to how freeing a pool
// buffer shows in the allocator's byte count. Counters and pools are shared by the whole process,
// so the tests compare against values read at their start or empty the pools with
// close_memory_pool first. A call that grows a buffer may move it, so the tests go on with the
// pointer that the call returns or updates.
TEST(SmartAlloc, CountersFollowLiveBlocks) {
  uint64_t bytes0 = sm_bytes;
  uint32_t bufs0 = sm_buffers;
  void* a = bmalloc(100);
  char* b = bstrdup("hello");
  // bmalloc counts 100 bytes and the copy of "hello" counts 6 with its ending zero, 106 in all.
  // Growing the first block to 1000 later makes that 1006.
  EXPECT_EQ(sm_bytes, bytes0 + 106);
  EXPECT_EQ(sm_buffers, bufs0 + 2);
  EXPECT_GE(sm_max_bytes, sm_bytes.load());
  EXPECT_GE(sm_max_buffers, sm_buffers.load());
  a = brealloc(a, 1000);
  EXPECT_EQ(sm_bytes, bytes0 + 1006);
  bfree(a);
  bfree(b);
  EXPECT_EQ(sm_bytes, bytes0);
  EXPECT_EQ(sm_buffers, bufs0);
  EXPECT_EQ(bstrdup(nullptr), nullptr);
  bfree(nullptr);
}

TEST(SmartAllocDeathTest, FaultsEndTheProcessNamingThePlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        char* p = static_cast<char*>(bmalloc(8));
        p[8] = 'x';  // one past the end: the guard byte
        bfree(p);
      },
      "write past the end of a block.*mem_pool_test.cpp");
  // The pointer sits 32 bytes into a zeroed static array, so the memory just in front of it can be
  // read but holds nothing that bmalloc wrote.
  EXPECT_DEATH(
      {
        static char not_ours[64];
        bfree(not_ours + 32);
      },
      "not a smart-allocated block");
}

TEST(SmartAlloc, DumpListsHeldBlocks) {
  int before = sm_dump(false);
  void* p = bmalloc(10);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sm_dump(true), before + 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("10 bytes allocated at"), std::string::npos) << err;
  EXPECT_NE(err.find("mem_pool_test.cpp"), std::string::npos) << err;
  bfree(p);
}

TEST(PoolMemory, KindsStartAtTheirSizesAndGrowKeepingContents) {
  struct {
    int kind;
    int32_t min_size;
  } cases[] = {{PM_NOPOOL, 256}, {PM_NAME, 128}, {PM_FNAME, 256}, {PM_MESSAGE, 512}, {PM_EMSG, 1024}};
  for (auto& c : cases) {
    POOLMEM* buf = get_pool_memory(c.kind);
    EXPECT_GE(sizeof_pool_memory(buf), c.min_size) << c.kind;
    EXPECT_EQ(buf[0], 0);
    pm_strcpy(buf, "abc");
    buf = check_pool_memory_size(buf, 100000);
    EXPECT_GE(sizeof_pool_memory(buf), 100000);
    EXPECT_STREQ(buf, "abc");
    free_pool_memory(buf);
  }
  POOLMEM* m = get_memory(10);
  EXPECT_EQ(sizeof_pool_memory(m), 10);
  free_memory(m);
}

TEST(PoolMemory, CopyAppendAndFormatMoveTheBuffer) {
  POOLMEM* buf = get_pool_memory(PM_NAME);
  std::string big(5000, 'x');
  // The text needs far more than the 128 bytes a PM_NAME buffer is sure to have, so every later
  // use of buf depends on this call updating the pointer when the buffer moves.
  EXPECT_EQ(pm_strcpy(buf, big.c_str()), 5000);
  EXPECT_EQ(pm_strcat(buf, "yz"), 5002);
  EXPECT_EQ(std::string(buf), big + "yz");
  EXPECT_EQ(pm_strcpy(buf, nullptr), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(pm_strcat(buf, nullptr), 0);
  int n = Mmsg(buf, "%s-%d", big.c_str(), 42);
  // 5000 characters, the dash and two digits make 5003; the ending zero is not counted.
  EXPECT_EQ(n, 5003);
  EXPECT_EQ(std::string(buf), big + "-42");
  free_pool_memory(buf);

  POOL_MEM pm(PM_MESSAGE);
  EXPECT_EQ(Mmsg(pm, "%s", big.c_str()), 5000);
  EXPECT_EQ(pm.strcat("!"), 5001);
  EXPECT_GE(pm.size(), 5002);
  pm.check_size(20000);
  EXPECT_GE(pm.max_size(), 20000);
  EXPECT_EQ(std::string(pm.c_str()), big + "!");
  POOLMEM* copy = get_pool_memory(PM_FNAME);
  pm_strcpy(copy, pm);
  EXPECT_STREQ(copy, pm.c_str());
  free_pool_memory(copy);
}

TEST(PoolMemory, StatsCountBuffersInUse) {
  POOL_STATS before, during, after;
  ASSERT_TRUE(get_pool_stats(PM_FNAME, &before));
  POOLMEM* a = get_pool_memory(PM_FNAME);
  POOLMEM* b = get_pool_memory(PM_FNAME);
  ASSERT_TRUE(get_pool_stats(PM_FNAME, &during));
  EXPECT_EQ(during.in_use, before.in_use + 2);
  EXPECT_GE(during.max_allocated, during.in_use);
  free_pool_memory(a);
  free_pool_memory(b);
  ASSERT_TRUE(get_pool_stats(PM_FNAME, &after));
  EXPECT_EQ(after.in_use, before.in_use);
  EXPECT_EQ(after.size, 256);
  EXPECT_FALSE(get_pool_stats(PM_MAX + 1, &after));
  close_memory_pool();
  ASSERT_TRUE(get_pool_stats(PM_FNAME, &after));
  EXPECT_EQ(after.cached, 0);
}

// A freed buffer of ordinary size is kept for the next caller of its kind;
// one that grew large (a 4 MiB message) goes back to the system at once.
TEST(PoolMemory, SmallBuffersAreReusedLargeOnesReturnToTheSystem) {
  close_memory_pool();
  POOL_STATS before, after;
  ASSERT_TRUE(get_pool_stats(PM_MESSAGE, &before));
  EXPECT_EQ(before.cached, 0);

  POOLMEM* small = get_pool_memory(PM_MESSAGE);
  // Asking for exactly POOL_MAX_CACHED_SIZE tests the limit from the inside: a buffer of that size
  // must still be kept when freed.
  small = check_pool_memory_size(small, POOL_MAX_CACHED_SIZE);
  free_pool_memory(small);
  ASSERT_TRUE(get_pool_stats(PM_MESSAGE, &after));
  EXPECT_EQ(after.cached, 1);
  POOLMEM* again = get_pool_memory(PM_MESSAGE);
  EXPECT_EQ(again, small);  // the cached buffer, handed out again
  EXPECT_EQ(again[0], 0);
  EXPECT_GE(sizeof_pool_memory(again), POOL_MAX_CACHED_SIZE);
  free_pool_memory(again);

  // Each large one starts as the cached buffer and is not cached again.
  uint64_t bytes = sm_bytes;
  // The byte count was read while the grown small buffer sat in the cache. The first round takes
  // that buffer out, enlarges it and frees it for good, so the count must fall below the earlier
  // value; later rounds start from an empty cache.
  for (int i = 0; i < 3; i++) {
    POOLMEM* big = get_pool_memory(PM_MESSAGE);
    big = check_pool_memory_size(big, 4 * 1024 * 1024);
    free_pool_memory(big);
    ASSERT_TRUE(get_pool_stats(PM_MESSAGE, &after));
    EXPECT_EQ(after.cached, 0) << i;
    EXPECT_LT(sm_bytes, bytes) << i;  // not even the small one it grew from is held
  }
  close_memory_pool();
}
