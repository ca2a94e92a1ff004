// Volume blocks on a file device: write and read back, validation of what is
// read, version 1 blocks, the statistics reading and writing keep, and the
// exact bytes and checksums of written blocks.
#include <fcntl.h>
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

class FileVolume : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    hooks.install();
    proceed_on_errors = false;
  }
  void TearDown() override {
    close_volume();
    reset_dev_callbacks();
    proceed_on_errors = false;
  }
  // Frees the device and its DCR and removes the volume file.
  void close_volume() {
    destroy_dcr(dcr);
    dcr = nullptr;
    if (dev) dev->term();
    dev = nullptr;
    unlink(volume_path().c_str());
  }
  // A file device whose blocks are at most max_block bytes, with volume
  // "Vol1" open for appending.
  void open_volume(uint32_t max_block) {
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
    res->res.max_block_size = max_block;
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    dcr = make_dcr(dev, nullptr);
    bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
    ASSERT_GE(dev->open(dcr, CREATE_READ_WRITE), 0) << dev->errmsg;
    dev->set_state(ST_APPEND);
  }
  std::string volume_path() const { return dir.file("Vol1"); }
  std::vector<uint8_t> volume_bytes() const {
    std::ifstream in(volume_path(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void put_record(DEV_RECORD* rec) {
    while (!write_record_to_block(dcr->block, rec)) ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
  }
  void flush() { ASSERT_TRUE(write_block_to_dev(dcr)); }
  // Reads every complete record of the volume from its start.
  std::vector<std::vector<char>> read_all() {
    std::vector<std::vector<char>> out;
    EXPECT_TRUE(dev->rewind(dcr));
    DEV_RECORD* rec = new_record();
    while (read_block_from_dev(dcr, false)) {
      while (read_record_from_block(dcr, dcr->block, rec)) {
        if (!(rec->state & REC_PARTIAL)) out.emplace_back(rec->data, rec->data + rec->data_len);
      }
    }
    free_record(rec);
    return out;
  }

};

// Rewrites the 4 bytes at `off` of the volume file.
void poke_u32(const std::string& path, off_t off, uint32_t v) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b[4];
  uint8_t* p = b;
  serial_uint32(&p, v);
  ASSERT_EQ(pwrite(fd, b, 4, off), 4);
  ::close(fd);
}

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t len) { return (uint32_t)crc32(crc, p, (uInt)len); }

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

}  // namespace

TEST_F(FileVolume, RandomRecordsAndBlockSizesComeBackTheSame) {
  std::mt19937 rng(12345);
  const uint32_t block_sizes[] = {1024, 4096, 64512, 65536, 262144};
  for (uint32_t bs : block_sizes) {
    SCOPED_TRACE(bs);
    open_volume(bs);
    std::vector<std::vector<char>> written;
    std::uniform_int_distribution<uint32_t> len_of(0, 3 * bs);
    for (uint32_t i = 1; i <= 60; i++) {
      uint32_t len = (i % 7 == 0) ? 0 : len_of(rng);
      DEV_RECORD* rec = pattern_record((int32_t)i, STREAM_FILE_DATA, len);
      put_record(rec);
      written.emplace_back(rec->data, rec->data + len);
      free_record(rec);
    }
    flush();
    EXPECT_EQ(read_all(), written);
    close_volume();
  }
}

TEST_F(FileVolume, EmptyBlockIsNotWrittenAndFileBlocksAreExact) {
  open_volume(0);
  EXPECT_TRUE(write_block_to_dev(dcr));
  EXPECT_EQ(dev->file_addr, 0u);
  DEV_RECORD* rec = pattern_record(1, STREAM_FILE_DATA, 100);
  put_record(rec);
  flush();
  EXPECT_EQ(dev->file_addr, 24u + 12 + 100);
  EXPECT_EQ(dev->VolCatInfo.VolCatBlocks, 1u);
  EXPECT_NE(dev->VolCatInfo.VolCatFirstWritten, 0u);
  free_record(rec);
}

TEST_F(FileVolume, ReadingCountsOnlyReadStatistics) {
  open_volume(0);
  DEV_RECORD* rec = pattern_record(1, STREAM_FILE_DATA, 5000);
  put_record(rec);
  flush();
  free_record(rec);
  VOL_CATALOG_INFO before = dev->VolCatInfo;
  ASSERT_EQ(read_all().size(), 1u);
  EXPECT_EQ(dev->VolCatInfo.VolCatBytes, before.VolCatBytes);
  EXPECT_EQ(dev->VolCatInfo.VolCatBlocks, before.VolCatBlocks);
  EXPECT_EQ(dev->VolCatInfo.VolCatFirstWritten, before.VolCatFirstWritten);
  EXPECT_EQ(dev->VolCatInfo.VolCatReads, 1u);
  EXPECT_EQ(dev->VolCatInfo.VolCatRBytes, 24u + 12 + 5000);
}

// Each row corrupts the first of two written blocks and tells what reading
// the volume gives without and with -p.
TEST_F(FileVolume, CorruptBlocks) {
  struct Case {
    const char* what;
    off_t off;        // offset in the first block
    uint32_t value;   // written there
    const char* error;
    size_t records_plain;  // records read without -p
    size_t records_p;      // with -p
  } cases[] = {
      {"checksum", 0, 0x12345678, "Block checksum mismatch", 0, 2},
      {"tag", 12, 0x57563033 /* "WV03" */, "Wanted ID: \"WV02\", got \"WV03\"", 0, 1},
      {"insane length", 4, 1048578, "is insane", 0, 1},
      {"length below the header", 4, 10, "shorter than its header", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool p : {false, true}) {
      open_volume(1024);
      for (int i = 1; i <= 2; i++) {
        // Each block fills the buffer, so a skipped block ends where the
        // next one starts.
        DEV_RECORD* rec = pattern_record(i, STREAM_FILE_DATA, 1024 - 24 - 12);
        put_record(rec);
        flush();
        free_record(rec);
      }
      poke_u32(volume_path(), c.off, c.value);
      proceed_on_errors = p;
      size_t n = read_all().size();
      EXPECT_EQ(n, p ? c.records_p : c.records_plain) << "p=" << p;
      if (!p) {
        EXPECT_NE(strstr(dev->errmsg, c.error), nullptr) << dev->errmsg;
      }
      EXPECT_EQ(dcr->block->read_errors, 1u);
      proceed_on_errors = false;
      close_volume();
    }
  }
}

TEST_F(FileVolume, ShortReads) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  std::vector<uint8_t> hdr(24, 0);
  uint8_t* p = hdr.data() + 4;
  serial_uint32(&p, 200);  // announces 200 bytes, only 24 are there
  memcpy(hdr.data() + 12, "WV02", 4);
  Case cases[] = {
      {"23 bytes", std::vector<uint8_t>(23, 0), "Very short block of 23 bytes"},
      {"header announcing more than was read", hdr, "Short block of 24 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_volume(0);
    ASSERT_EQ(::write(dev->fd, c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
    ASSERT_TRUE(dev->rewind(dcr));
    EXPECT_FALSE(read_block_from_dev(dcr, false));
    EXPECT_NE(strstr(dev->errmsg, c.error), nullptr) << dev->errmsg;
    EXPECT_TRUE(dev->state & ST_SHORT);
    close_volume();
  }
}

TEST_F(FileVolume, LargerBlocksGrowOnlyTheReadBuffer) {
  open_volume(131072);
  DEV_RECORD* rec = pattern_record(9, STREAM_FILE_DATA, 300000);
  put_record(rec);
  flush();
  std::vector<char> want(rec->data, rec->data + 300000);
  free_record(rec);
  dev->close();

  // The same volume through a device configured for the default size.
  destroy_dcr(dcr);
  dev->term();
  res->res.max_block_size = 0;
  dev = init_dev(nullptr, &res->res);
  dcr = make_dcr(dev, nullptr);
  bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
  auto got = read_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(dcr->block->buf_len, 131072u);
  EXPECT_EQ(dev->max_block_size, 0u);  // the configured maximum is untouched
}

TEST_F(FileVolume, Version1BlocksAreRead) {
  open_volume(0);
  // One version 1 block: 16-byte header, records with their own session.
  std::vector<uint8_t> blk(16 + 20 + 5 + 20 + 3);
  uint8_t* p = blk.data() + 4;
  serial_uint32(&p, (uint32_t)blk.size());
  serial_uint32(&p, 17);
  memcpy(p, "WV01", 4);
  p += 4;
  const struct {
    uint32_t sid, stime;
    int32_t fi;
    const char* data;
  } recs[] = {{11, 1000, 1, "hello"}, {12, 2000, 2, "abc"}};
  for (auto& r : recs) {
    serial_uint32(&p, r.sid);
    serial_uint32(&p, r.stime);
    serial_int32(&p, r.fi);
    serial_int32(&p, STREAM_FILE_DATA);
    serial_uint32(&p, (uint32_t)strlen(r.data));
    memcpy(p, r.data, strlen(r.data));
    p += strlen(r.data);
  }
  uint8_t* q = blk.data();
  serial_uint32(&q, bcrc32(blk.data() + 4, (int)blk.size() - 4));
  ASSERT_EQ(::write(dev->fd, blk.data(), blk.size()), (ssize_t)blk.size());

  ASSERT_TRUE(dev->rewind(dcr));
  ASSERT_TRUE(read_block_from_dev(dcr, false)) << dev->errmsg;
  EXPECT_EQ(dcr->block->block_version, 1);
  EXPECT_EQ(dcr->block->block_number, 17u);
  DEV_RECORD* rec = new_record();
  for (auto& r : recs) {
    ASSERT_TRUE(read_record_from_block(dcr, dcr->block, rec));
    EXPECT_EQ(rec->VolSessionId, r.sid);
    EXPECT_EQ(rec->VolSessionTime, r.stime);
    EXPECT_EQ(std::string(rec->data, rec->data_len), r.data);
  }
  EXPECT_FALSE(read_record_from_block(dcr, dcr->block, rec));
  free_record(rec);
}

TEST_F(FileVolume, WritingNeedsAnAppendableVolume) {
  open_volume(0);
  dev->clear_state(ST_APPEND);
  DEV_RECORD* rec = new_record();
  rec->data_len = 10;
  rec->data = check_pool_memory_size(rec->data, 10);
  memset(rec->data, 0, 10);
  ASSERT_TRUE(write_record_to_block(dcr->block, rec));
  EXPECT_FALSE(write_block_to_dev(dcr));
  EXPECT_EQ(dev->dev_errno, EIO);
  dev->set_state(ST_WEOT | ST_APPEND);
  EXPECT_FALSE(write_block_to_dev(dcr));
  EXPECT_EQ(dev->dev_errno, ENOSPC);
  free_record(rec);
}

TEST_F(FileVolume, VolumesOfAFixedRecordSequenceAreExact) {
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
    close_volume();
  }
}

TEST_F(FileVolume, ChecksumsHoldWhateverFilledTheBlock) {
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
      {"the rest of the split record",
       [](DEV_BLOCK* b, DEV_RECORD* r) { ASSERT_TRUE(write_record_to_block(b, r)); }},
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
TEST_F(FileVolume, BlockReadThenWrittenAgain) {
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
