// Volume blocks on a file device: write and read back, validation of what is
// read, version 1 blocks, and the statistics reading and writing keep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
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
