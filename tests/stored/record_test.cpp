// Records: packing into blocks, splitting across blocks, unpacking, names.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/serial.h"
#include "tests/stored/sd_fixture.h"

namespace {

// A block of `size` bytes detached from any device.
DEV_BLOCK* bare_block(uint32_t size) {
  DEV_BLOCK* b = new_block(nullptr);
  free_memory(b->buf);
  b->buf = get_memory((int32_t)size);
  b->buf_len = size;
  empty_block(b);
  return b;
}

// Reads the record header at `off` in a written block.
void header_at(DEV_BLOCK* b, uint32_t off, int32_t* fi, int32_t* stream, uint32_t* len) {
  uint8_t* p = reinterpret_cast<uint8_t*>(b->buf) + off;
  *fi = unserial_int32(&p);
  *stream = unserial_int32(&p);
  *len = unserial_uint32(&p);
}

// Turns a written block into one "read back" (as read_block_from_dev leaves it).
void as_read(DEV_BLOCK* b) {
  uint32_t used = b->binbuf;
  b->bufp = b->buf + BLKHDR2_LENGTH;
  b->binbuf = used - BLKHDR2_LENGTH;
  b->block_version = 2;
}

}  // namespace

TEST(Record, SplitAcrossThreeBlocksAndReassembled) {
  DEV_RECORD* rec = pattern_record(5, STREAM_FILE_DATA, 150000);
  std::vector<DEV_BLOCK*> blocks;
  DEV_BLOCK* b = bare_block(BLOCK_SIZE_DEFAULT);
  while (!write_record_to_block(b, rec)) {
    blocks.push_back(b);
    b = bare_block(BLOCK_SIZE_DEFAULT);
  }
  blocks.push_back(b);
  ASSERT_EQ(blocks.size(), 3u);

  struct Want {
    int32_t stream;
    uint32_t len;
    uint32_t binbuf;
  } want[] = {
      {STREAM_FILE_DATA, 150000, 64512},
      {-STREAM_FILE_DATA, 85524, 64512},
      {-STREAM_FILE_DATA, 21048, 24 + 12 + 21048},
  };
  for (int i = 0; i < 3; i++) {
    int32_t fi, stream;
    uint32_t len;
    header_at(blocks[i], BLKHDR2_LENGTH, &fi, &stream, &len);
    EXPECT_EQ(fi, 5) << i;
    EXPECT_EQ(stream, want[i].stream) << i;
    EXPECT_EQ(len, want[i].len) << i;
    EXPECT_EQ(blocks[i]->binbuf, want[i].binbuf) << i;
    EXPECT_EQ(blocks[i]->FirstIndex, 5);
  }

  DEV_RECORD* got = new_record();
  for (int i = 0; i < 3; i++) {
    as_read(blocks[i]);
    blocks[i]->VolSessionId = 3;
    blocks[i]->VolSessionTime = 99;
    ASSERT_TRUE(read_record_from_block(nullptr, blocks[i], got)) << i;
    EXPECT_EQ((got->state & REC_PARTIAL) != 0, i < 2) << i;
  }
  EXPECT_TRUE(got->state & REC_CONT);
  ASSERT_EQ(got->data_len, 150000u);
  EXPECT_EQ(memcmp(got->data, rec->data, 150000), 0);
  EXPECT_EQ(got->Stream, STREAM_FILE_DATA);
  for (DEV_BLOCK* x : blocks) free_block(x);
  free_record(rec);
  free_record(got);
}

// Where a record starts in a block decides how it is placed: the rows are
// the bytes left free before the record and its data length.
TEST(Record, PlacementAtBlockEnd) {
  struct Case {
    const char* what;
    uint32_t free_before;
    uint32_t data_len;
    bool done_first;          // first call completes the record
    uint32_t second_hdr_len;  // length in the next block's header (0: no next block)
    int32_t second_stream_sign;
  } cases[] = {
      {"data fills the room exactly", 12 + 100, 100, true, 0, 0},
      {"11 bytes free: nothing placed", 11, 100, false, 100, +1},
      {"header fills the block, no data: written once", 12, 0, true, 0, 0},
      {"header fills the block, data follows", 12, 50, false, 50, -1},
      {"one data byte fits", 13, 50, false, 49, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t size = 1024;
    DEV_BLOCK* b = bare_block(size);
    // Fill the block up to the wanted free room with a filler record.
    DEV_RECORD* filler = pattern_record(1, STREAM_UATTR, size - 24 - 12 - c.free_before);
    ASSERT_TRUE(write_record_to_block(b, filler));
    ASSERT_EQ(size - b->binbuf, c.free_before);

    DEV_RECORD* rec = pattern_record(2, STREAM_FILE_DATA, c.data_len);
    bool done = write_record_to_block(b, rec);
    EXPECT_EQ(done, c.done_first);
    if (c.free_before < 12) {
      EXPECT_EQ(rec->remainder, c.data_len + 12);
    }
    if (!done) {
      DEV_BLOCK* next = bare_block(size);
      EXPECT_TRUE(write_record_to_block(next, rec));
      int32_t fi, stream;
      uint32_t len;
      header_at(next, BLKHDR2_LENGTH, &fi, &stream, &len);
      EXPECT_EQ(fi, 2);
      EXPECT_EQ(stream, c.second_stream_sign * STREAM_FILE_DATA);
      EXPECT_EQ(len, c.second_hdr_len);
      free_block(next);
    }
    free_record(filler);
    free_record(rec);
    free_block(b);
  }
}

TEST(Record, ReadingEdgeCases) {
  // A continuation header with nothing pending starts a record.
  DEV_BLOCK* b = bare_block(256);
  DEV_RECORD* cont = pattern_record(4, STREAM_FILE_DATA, 10);
  ASSERT_TRUE(can_write_record_to_block(b, cont));
  ASSERT_TRUE(write_record_to_block(b, cont));
  as_read(b);
  DEV_RECORD* got = new_record();
  ASSERT_TRUE(read_record_from_block(nullptr, b, got));
  EXPECT_EQ(got->Stream, STREAM_FILE_DATA);
  EXPECT_EQ(got->data_len, 10u);
  EXPECT_TRUE(got->state & REC_CONT);
  EXPECT_FALSE(got->state & REC_PARTIAL);
  // Nothing left: no header, the block is used up.
  EXPECT_FALSE(read_record_from_block(nullptr, b, got));
  EXPECT_EQ(got->state & (REC_NOHDR | REC_EMPTY), REC_NOHDR | REC_EMPTY);

  // 12 unread bytes of a version 1 block are less than its 20-byte header.
  empty_block(b);
  b->block_version = 1;
  b->binbuf = 12;
  EXPECT_FALSE(read_record_from_block(nullptr, b, got));
  EXPECT_EQ(got->state & (REC_NOHDR | REC_EMPTY), REC_NOHDR | REC_EMPTY);
  EXPECT_EQ(b->binbuf, (uint32_t)BLKHDR2_LENGTH);  // emptied

  // A header announcing more than 1 MB discards the block.
  empty_block(b);
  uint8_t* p = reinterpret_cast<uint8_t*>(b->buf) + BLKHDR2_LENGTH;
  serial_int32(&p, 1);
  serial_int32(&p, STREAM_FILE_DATA);
  serial_uint32(&p, MAX_RECORD_DATA + 1);
  b->binbuf = 12 + 40;
  b->bufp = b->buf + BLKHDR2_LENGTH;
  b->block_version = 2;
  EXPECT_FALSE(read_record_from_block(nullptr, b, got));
  EXPECT_TRUE(got->state & REC_NOHDR);
  free_record(cont);
  free_record(got);
  free_block(b);
}

TEST(Record, PendingSplitRecordMeetsOtherSession) {
  DEV_RECORD* rec = pattern_record(6, STREAM_FILE_DATA, 2000);
  DEV_BLOCK* b1 = bare_block(1024);
  ASSERT_FALSE(write_record_to_block(b1, rec));
  DEV_RECORD* got = new_record();
  as_read(b1);
  b1->VolSessionId = 3;
  b1->VolSessionTime = 99;
  ASSERT_TRUE(read_record_from_block(nullptr, b1, got));
  ASSERT_TRUE(got->state & REC_PARTIAL);
  uint32_t held = got->data_len;

  DEV_RECORD* other = pattern_record(1, STREAM_FILE_DATA, 10);
  other->VolSessionId = 4;
  DEV_BLOCK* b2 = bare_block(1024);
  ASSERT_TRUE(write_record_to_block(b2, other));
  as_read(b2);
  b2->VolSessionId = 4;
  b2->VolSessionTime = 99;
  EXPECT_FALSE(read_record_from_block(nullptr, b2, got));
  EXPECT_TRUE(got->state & REC_NOMATCH);
  EXPECT_EQ(got->data_len, held);  // the pending data stay
  free_record(rec);
  free_record(other);
  free_record(got);
  free_block(b1);
  free_block(b2);
}

TEST(Record, Names) {
  char buf[30];
  struct {
    int stream, fi;
    const char* want;
  } streams[] = {
      {1, 1, "UATTR"},   {2, 1, "DATA"},      {-2, 1, "contDATA"}, {15, 1, "15"},
      {16, 1, "16"},     {-15, 1, "-15"},     {2, -4, "2"},        {25, 3, "ENCRYPTED-MACOS-RSRC"},
      {26, 1, "26"},     {-25, 1, "contENCRYPTED-MACOS-RSRC"},     {5, 1, "UNIX-ATTR-EX"},
  };
  for (auto& s : streams) EXPECT_STREQ(stream_to_ascii(buf, s.stream, s.fi), s.want) << s.stream;
  struct {
    int fi;
    const char* want;
  } fis[] = {{7, "7"}, {-1, "PRE_LABEL"}, {-2, "VOL_LABEL"}, {-3, "EOM_LABEL"}, {-4, "SOS_LABEL"},
             {-5, "EOS_LABEL"}, {-6, "EOT_LABEL"}, {-7, "unknown: -7"}};
  for (auto& f : fis) EXPECT_STREQ(FI_to_ascii(buf, f.fi), f.want) << f.fi;
}
