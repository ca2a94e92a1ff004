// Block checksums: the CRC calls against zlib, and the checksums of written
// blocks, kept while records are packed, against zlib over the file's bytes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "lib/crc32.h"
#include "lib/serial.h"
#include "tests/stored/sd_fixture.h"

namespace {

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t len) { return (uint32_t)crc32(crc, p, (uInt)len); }

// Lengths on each side of the sizes where the CRC changes its method, and
// block sized ones.
const size_t kLengths[] = {0,   1,   15,  16,  17,  31,   32,   33,   255,  256,  257,   271,   288,  511,
                           512, 513, 527, 543, 544, 767,  768,  769,  1023, 1024, 4103,  64488, 64512,
                           65536, 262120, 262144, 300001};

TEST(BlockChecksum, CrcCallsAgreeWithZlib) {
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

class PackedBlocks : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override { hooks.install(); }
  void TearDown() override {
    destroy_dcr(dcr);
    if (dev) dev->term();
    unlink(dir.file("Vol1").c_str());
    reset_dev_callbacks();
  }
  void open_volume(uint32_t max_block) {
    destroy_dcr(dcr);
    if (dev) dev->term();
    unlink(dir.file("Vol1").c_str());
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
    res->res.max_block_size = max_block;
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    dcr = make_dcr(dev, nullptr);
    bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
    ASSERT_GE(dev->open(dcr, CREATE_READ_WRITE), 0) << dev->errmsg;
    dev->set_state(ST_APPEND);
  }
  std::vector<uint8_t> volume_bytes() {
    std::ifstream in(dir.file("Vol1"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Walks the blocks of a file volume; each block's stored checksum must be
// zlib's CRC of its bytes after the checksum field. Returns the block count.
size_t check_file_blocks(const std::vector<uint8_t>& vol) {
  size_t blocks = 0, pos = 0;
  while (pos < vol.size()) {
    EXPECT_GE(vol.size() - pos, BLKHDR2_LENGTH) << "at " << pos;
    if (vol.size() - pos < BLKHDR2_LENGTH) break;
    uint8_t* p = const_cast<uint8_t*>(vol.data() + pos);
    uint32_t sum = unserial_uint32(&p);
    uint32_t len = unserial_uint32(&p);
    EXPECT_TRUE(len > BLKHDR2_LENGTH && len <= vol.size() - pos) << "at " << pos << " len " << len;
    if (len <= BLKHDR2_LENGTH || len > vol.size() - pos) break;
    EXPECT_EQ(sum, zlib_crc(0, vol.data() + pos + 4, len - 4)) << "block " << blocks;
    pos += len;
    blocks++;
  }
  return blocks;
}

// A fixed sequence of records: sizes around the block and header edges,
// labels and data streams.
constexpr uint32_t kRecordSizes[] = {0,     1,     11,    12,    13,     500,    511,   512,  513,
                                     4000,  64487, 64488, 64500, 65536,  200000, 262120, 300001};

void fill_record(DEV_RECORD* rec, uint32_t i) {
  uint32_t len = kRecordSizes[i % (sizeof(kRecordSizes) / sizeof(kRecordSizes[0]))];
  rec->data = check_pool_memory_size(rec->data, len + 1);
  for (uint32_t j = 0; j < len; j++) rec->data[j] = (char)(j * 31 + i * 7 + (j >> 8));
  rec->data_len = len;
  rec->FileIndex = (int32_t)(i / 3 + 1);
  rec->Stream = i % 5 == 0 ? STREAM_UATTR : STREAM_FILE_DATA;
  rec->VolSessionId = 7;
  rec->VolSessionTime = 1234567;
}

TEST_F(PackedBlocks, VolumesOfAFixedRecordSequenceAreExact) {
  // Size and zlib CRC of the whole volume file for each block size.
  struct Case {
    uint32_t block_size;
    size_t file_size;
    uint32_t file_crc;
  } cases[] = {
      {1024, 3194523, 0x7B5AAFAB},
      {64512, 3083943, 0x0387B78F},
      {262144, 3082647, 0x1B9420FE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_size);
    open_volume(c.block_size);
    DEV_RECORD* rec = new_record();
    for (uint32_t i = 0; i < 51; i++) {
      fill_record(rec, i);
      while (!write_record_to_block(dcr->block, rec)) ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
    }
    ASSERT_TRUE(write_block_to_dev(dcr));
    free_record(rec);
    std::vector<uint8_t> vol = volume_bytes();
    EXPECT_EQ(check_file_blocks(vol), dev->VolCatInfo.VolCatBlocks);
    EXPECT_EQ(vol.size(), c.file_size);
    EXPECT_EQ(zlib_crc(0, vol.data(), vol.size()), c.file_crc);
  }
}

TEST_F(PackedBlocks, ChecksumsHoldWhateverFilledTheBlock) {
  open_volume(4096);
  DEV_BLOCK* block = dcr->block;
  DEV_RECORD* rec = pattern_record(1, STREAM_FILE_DATA, 1000);
  struct Step {
    const char* what;
    void (*fill)(DEV_BLOCK* block, DEV_RECORD* rec);
  } steps[] = {
      {"packed records", [](DEV_BLOCK* b, DEV_RECORD* r) {
         ASSERT_TRUE(write_record_to_block(b, r));
         ASSERT_TRUE(write_record_to_block(b, r));
       }},
      {"bytes put straight into the buffer", [](DEV_BLOCK* b, DEV_RECORD* r) {
         memcpy(b->bufp, r->data, 700);
         b->bufp += 700;
         b->binbuf += 700;
       }},
      {"a record, then bytes put into the buffer", [](DEV_BLOCK* b, DEV_RECORD* r) {
         ASSERT_TRUE(write_record_to_block(b, r));
         memcpy(b->bufp, r->data, 300);
         b->bufp += 300;
         b->binbuf += 300;
       }},
      {"a record split at the block end", [](DEV_BLOCK* b, DEV_RECORD* r) {
         for (int i = 0; i < 4; i++) ASSERT_TRUE(write_record_to_block(b, r));
         ASSERT_FALSE(write_record_to_block(b, r));
       }},
      {"the rest of the split record", [](DEV_BLOCK* b, DEV_RECORD* r) { ASSERT_TRUE(write_record_to_block(b, r)); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.fill(block, rec);
    ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
  }
  // A block whose header changes after its checksum was written, as when a
  // block is written again on the next volume, is checksummed anew.
  ASSERT_TRUE(write_record_to_block(block, rec));
  ser_block_header(block);
  block->block_number += 5;
  block->VolSessionId++;
  ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
  free_record(rec);

  std::vector<uint8_t> vol = volume_bytes();
  EXPECT_EQ(check_file_blocks(vol), 6u);
  EXPECT_EQ(dev->VolCatInfo.VolCatBlocks, 6u);
}

// A block read back and written again (a copy of a block) keeps its checksum
// right: what a read puts into the buffer is never taken for packed bytes.
TEST_F(PackedBlocks, BlockReadThenWrittenAgain) {
  open_volume(4096);
  DEV_RECORD* rec = pattern_record(2, STREAM_FILE_DATA, 3000);
  ASSERT_TRUE(write_record_to_block(dcr->block, rec));
  ASSERT_TRUE(write_block_to_dev(dcr));
  // Pack a second block of the same length but other bytes without writing
  // it, then read the first into it.
  DEV_RECORD* other = pattern_record(3, STREAM_FILE_DATA, 3000);
  ASSERT_TRUE(write_record_to_block(dcr->block, other));
  free_record(other);
  ASSERT_TRUE(dev->rewind(dcr));
  ASSERT_TRUE(read_block_from_dev(dcr, false)) << dev->errmsg;
  DEV_BLOCK* copy = dup_block(dcr->block);
  copy->binbuf = copy->block_len;
  copy->bufp = copy->buf + copy->binbuf;
  copy->block_number = 1;
  DEV_BLOCK* keep = dcr->block;
  dcr->block = copy;
  ASSERT_TRUE(dev->eod(dcr));
  dev->set_state(ST_APPEND);
  ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
  dcr->block = keep;
  free_block(copy);
  free_record(rec);
  EXPECT_EQ(check_file_blocks(volume_bytes()), 2u);
}

}  // namespace
