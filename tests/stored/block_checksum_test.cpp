// Block checksum calls against zlib: whole buffers, continued CRCs, copies
// that checksum, and CRCs of pieces combined, by every way of computing the
// checksum that the processor can run.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

#include "lib/crc32.h"

namespace {

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t len) { return (uint32_t)crc32(crc, p, (uInt)len); }

// Lengths on each side of the sizes where the CRC changes its method, and
// block sized ones.
const size_t kLengths[] = {0,    1,    15,   16,   17,    31,    32,    33,     255,    256,   257,
                           271,  288,  511,  512,  513,   527,   543,   544,    575,    576,   577,
                           591,  608,  767,  768,  769,   1023,  1024,  1087,   1088,   1103,  1135,
                           1535, 4103, 64488, 64512, 65536, 262120, 262144, 300001};

// Each case runs its table by one path; the processor would otherwise run
// only its widest one.
class BlockChecksum : public testing::TestWithParam<CrcPath> {
 protected:
  void SetUp() override {
    if (!bcrc32_use_path(GetParam())) GTEST_SKIP() << "this processor cannot run the path";
  }
  void TearDown() override {
    for (CrcPath widest : {CrcPath::kAvx512, CrcPath::kAvx2, CrcPath::kPortable}) {
      if (bcrc32_use_path(widest)) break;
    }
  }
};

TEST_P(BlockChecksum, CrcCallsAgreeWithZlib) {
  std::vector<uint8_t> src(300001 + 64), dst(300001 + 128);
  std::mt19937 rng(3);
  for (auto& b : src) b = (uint8_t)rng();
  for (size_t len : kLengths) {
    for (size_t off : {0, 1, 7, 31}) {
      for (uint32_t seed : {0u, 0xdeadbeefu}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " off " << off << " seed " << seed);
        const uint8_t* s = src.data() + off;
        uint32_t want = zlib_crc(seed, s, len);
        if (seed == 0) {
          EXPECT_EQ(bcrc32(s, len), want);
        }
        EXPECT_EQ(bcrc32_update(seed, s, len), want);
        // The copy lands exactly on its bytes, whatever the alignment.
        std::fill(dst.begin(), dst.end(), 0xA5);
        EXPECT_EQ(bcrc32_copy(seed, dst.data() + 3 + off, s, len), want);
        EXPECT_EQ(memcmp(dst.data() + 3 + off, s, len), 0);
        EXPECT_EQ(dst[2 + off], 0xA5);
        EXPECT_EQ(dst[3 + off + len], 0xA5);
        // Any split of the bytes combines to the whole.
        for (size_t cut : {size_t(0), len / 3, len}) {
          uint32_t a = zlib_crc(0, s, cut), b = zlib_crc(0, s + cut, len - cut);
          EXPECT_EQ(bcrc32_combine(a, b, len - cut), zlib_crc(0, s, len)) << "cut " << cut;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BlockChecksum, testing::Values(CrcPath::kPortable, CrcPath::kAvx2, CrcPath::kAvx512),
                         [](const testing::TestParamInfo<CrcPath>& info) -> std::string {
                           switch (info.param) {
                             case CrcPath::kPortable: return "Portable";
                             case CrcPath::kAvx2: return "Avx2";
                             case CrcPath::kAvx512: return "Avx512";
                           }
                           return "Unknown";
                         });

}  // namespace
