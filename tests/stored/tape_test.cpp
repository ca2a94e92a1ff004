// A tape device on the virtual drive: positioning, block sizes, capability
// retirement, retries, and the end of a full volume.
#include <gtest/gtest.h>
#include <sys/mtio.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "stored/label.h"
#include "stored/lock.h"
#include "stored/tape_io.h"
#include "tests/stored/sd_fixture.h"
#include "tests/stored/vtape.h"

namespace {

class TapeVolume : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    vtape::reset();
    vtape::install();
    hooks.install();
    tape = dir.file("tape0");
  }
  void TearDown() override {
    close_tape();
    vtape::uninstall();
    reset_dev_callbacks();
  }
  // Frees the device, its DCR and job, and forgets the drive's medium.
  void close_tape() {
    destroy_dcr(dcr);
    dcr = nullptr;
    if (dev) dev->term();
    dev = nullptr;
    if (jcr) destroy_jcr(jcr);
    jcr = nullptr;
    remove(tape.c_str());
    vtape::reset();
  }
  void open_tape(uint32_t caps = TAPE_DEFAULT_CAPS, uint32_t min_bs = 0, uint32_t max_bs = 0) {
    res = std::make_unique<TestDevRes>("Drive-0", tape, DEV_TYPE_TAPE, caps);
    res->res.min_block_size = min_bs;
    res->res.max_block_size = max_bs;
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    jcr = make_jcr(1);
    dcr = make_dcr(dev, jcr);
    bstrncpy(dcr->VolumeName, "Tape1", sizeof(dcr->VolumeName));
    ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
    dev->set_state(ST_APPEND);
  }
  // Puts one record of `len` bytes into the DCR's block and writes it.
  bool write_block_of(uint32_t len, int32_t fi) {
    DEV_RECORD* rec = pattern_record(fi, STREAM_FILE_DATA, len);
    bool fits = write_record_to_block(dcr->block, rec);
    free_record(rec);
    return fits && write_block_to_dev(dcr);
  }
  // Files of 3, 2 and 1 blocks, each ended by a file mark; then rewound.
  void write_three_files() {
    int fi = 1;
    for (int blocks : {3, 2, 1}) {
      for (int i = 0; i < blocks; i++) ASSERT_TRUE(write_block_of(100, fi++)) << dev->errmsg;
      ASSERT_TRUE(dev->weof(1)) << dev->errmsg;
    }
    ASSERT_TRUE(dev->rewind(dcr));
  }
  void expect_pos(uint32_t file, uint32_t block) {
    EXPECT_EQ(dev->file, file);
    EXPECT_EQ(dev->block_num, block);
    struct mtget st;
    ASSERT_EQ(tape_ioctl(dev->fd, MTIOCGET, &st), 0);
    EXPECT_EQ((uint32_t)st.mt_fileno, file) << "drive";
    EXPECT_EQ((uint32_t)st.mt_blkno, block) << "drive";
  }

  std::string tape;
};

}  // namespace

TEST_F(TapeVolume, WrittenBlockLengths) {
  struct Case {
    uint32_t min_bs, max_bs, data;
    const char* layout;
  } cases[] = {
      {0, 0, 5000, "D64512"},            // fixed blocks of the default size
      {10000, 100352, 5000, "D10240"},   // the minimum, rounded up to 1 KB
      {10000, 100352, 20000, "D20480"},  // the data, rounded up to 1 KB
      {4096, 4096, 100, "D4096"},        // fixed blocks of the configured size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    open_tape(TAPE_DEFAULT_CAPS, c.min_bs, c.max_bs);
    ASSERT_TRUE(write_block_of(c.data - 24 - 12, 1)) << dev->errmsg;
    EXPECT_STREQ(vtape::layout(tape.c_str()), c.layout);
    // The header still says how many bytes are data, and reading gives them.
    ASSERT_TRUE(dev->rewind(dcr));
    ASSERT_TRUE(read_block_from_dev(dcr, false)) << dev->errmsg;
    EXPECT_EQ(dcr->block->block_len, c.data);
    close_tape();
  }
}

// Each row starts at the beginning of the tape written by write_three_files.
TEST_F(TapeVolume, Positioning) {
  // kUnknown: the device's own count is not kept by that operation (after
  // a failure, or the block number after spacing back over a file).
  constexpr uint32_t kUnknown = ~0u;
  struct Case {
    const char* what;
    bool (*op)(DEVICE*, DCR*);
    bool ok;
    uint32_t file, block;
  } cases[] = {
      {"fsf 1", [](DEVICE* d, DCR*) { return d->fsf(1); }, true, 1, 0},
      {"fsf 2", [](DEVICE* d, DCR*) { return d->fsf(2); }, true, 2, 0},
      {"fsf past the end", [](DEVICE* d, DCR*) { return d->fsf(4); }, false, kUnknown, kUnknown},
      {"fsr 2", [](DEVICE* d, DCR*) { return d->fsr(2); }, true, 0, 2},
      {"fsr over a mark", [](DEVICE* d, DCR*) { return d->fsr(4); }, false, 1, 0},
      {"fsf 2 then bsf 1", [](DEVICE* d, DCR*) { return d->fsf(2) && d->bsf(1); }, true, 1, kUnknown},
      {"fsr 3 then bsr 2", [](DEVICE* d, DCR*) { return d->fsr(3) && d->bsr(2); }, true, 0, 1},
      {"eod", [](DEVICE* d, DCR* c) { return d->eod(c); }, true, 3, 0},
      {"reposition forward", [](DEVICE* d, DCR* c) { return d->reposition(c, 1, 1); }, true, 1, 1},
      {"reposition back a file",
       [](DEVICE* d, DCR* c) { return d->reposition(c, 2, 0) && d->reposition(c, 1, 1); }, true, 1, 1},
      {"reposition back in file 1",
       [](DEVICE* d, DCR* c) { return d->reposition(c, 1, 2) && d->reposition(c, 1, 0); }, true, 1, 0},
      {"bsr at the start: no negative block", [](DEVICE* d, DCR*) { return d->bsr(1); }, false, 0, 0},
      {"bsf at the start: no negative file", [](DEVICE* d, DCR*) { return d->bsf(1); }, false, 0, 0},
      {"reposition back in file 0",
       [](DEVICE* d, DCR* c) { return d->reposition(c, 0, 3) && d->reposition(c, 0, 1); }, true, 0, 1},
  };
  open_tape();
  write_three_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(dev->rewind(dcr));
    int bsf_before = vtape::op_count(tape.c_str(), MTBSF);
    EXPECT_EQ(c.op(dev, dcr), c.ok) << dev->errmsg;
    if (c.file != kUnknown) {
      EXPECT_EQ(dev->file, c.file);
    }
    if (c.block != kUnknown) {
      EXPECT_EQ(dev->block_num, c.block);
    }
    if (!c.ok && c.file == kUnknown) {  // spacing ran off the data
      EXPECT_TRUE(dev->at_eot());
    }
    if (c.file != kUnknown && c.block != kUnknown) expect_pos(c.file, c.block);
    if (strcmp(c.what, "reposition back in file 0") == 0) {
      // No file mark lies before the first file: nothing spaces back over one.
      EXPECT_EQ(vtape::op_count(tape.c_str(), MTBSF), bsf_before);
    }
  }
}

// End of data by every way the capabilities allow.
TEST_F(TapeVolume, EndOfDataByCapabilities) {
  struct Case {
    const char* what;
    uint32_t drop;
  } cases[] = {
      {"MTEOM", 0},
      {"spacing files one at a time", CAP_EOM | CAP_FASTFSF},
      {"spacing records", CAP_EOM | CAP_FASTFSF | CAP_FSF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_tape(TAPE_DEFAULT_CAPS & ~c.drop, 0, 1024);
    write_three_files();
    EXPECT_TRUE(dev->eod(dcr)) << dev->errmsg;
    EXPECT_EQ(dev->file, 3u);
    // Appending there adds a fourth file.
    dev->clear_state(ST_EOT);
    dev->set_state(ST_APPEND);
    ASSERT_TRUE(write_block_of(10, 99));
    EXPECT_STREQ(vtape::layout(tape.c_str()), "D1024 D1024 D1024 M D1024 D1024 M D1024 M D1024");
    close_tape();
  }
}

TEST_F(TapeVolume, RefusedOperationRetiresItsCapability) {
  open_tape(TAPE_DEFAULT_CAPS, 0, 1024);
  write_three_files();
  vtape::refuse_op(tape.c_str(), MTFSF);
  EXPECT_FALSE(dev->fsf(1));
  EXPECT_FALSE(dev->has_cap(CAP_FSF));
  EXPECT_EQ(dev->dev_errno, ENOSYS);
  // The next attempt takes another way: spacing records.
  ASSERT_TRUE(dev->rewind(dcr));
  EXPECT_TRUE(dev->fsf(1)) << dev->errmsg;
  expect_pos(1, 0);

  struct {
    int op;
    uint32_t cap;
    bool (*call)(DEVICE*);
  } rows[] = {
      {MTBSR, CAP_BSR, [](DEVICE* d) { return d->bsr(1); }},
      {MTWEOF, CAP_EOF, [](DEVICE* d) { return d->weof(1); }},
      {MTFSR, CAP_FSR, [](DEVICE* d) { return d->fsr(1); }},
  };
  for (auto& r : rows) {
    vtape::refuse_op(tape.c_str(), r.op);
    dev->set_state(ST_APPEND);
    EXPECT_FALSE(r.call(dev));
    EXPECT_FALSE(dev->has_cap(r.cap)) << r.op;
  }
}

TEST_F(TapeVolume, ReadErrorIsNotRetried) {
  open_tape(TAPE_DEFAULT_CAPS, 0, 1024);
  write_three_files();
  vtape::inject(tape.c_str(), vtape::VT_READ, EIO, 1);
  EXPECT_FALSE(read_block_from_dev(dcr, false));
  EXPECT_EQ(dev->dev_errno, EIO);
  EXPECT_EQ(dev->VolCatInfo.VolCatErrors, 1u);
  // An interrupted read is repeated.
  vtape::inject(tape.c_str(), vtape::VT_READ, EINTR, 2);
  EXPECT_TRUE(read_block_from_dev(dcr, false)) << dev->errmsg;
  EXPECT_EQ(dcr->block->block_number, 0u);
}

TEST_F(TapeVolume, WriteErrorIsNotRetriedIntoADuplicate) {
  open_tape(TAPE_DEFAULT_CAPS, 0, 1024);
  ASSERT_TRUE(write_block_of(100, 1));
  vtape::inject(tape.c_str(), vtape::VT_WRITE, EIO, 1);
  EXPECT_FALSE(write_block_of(100, 2));
  EXPECT_EQ(dev->VolCatInfo.VolCatErrors, 1u);
  // The failed block is not on the tape, once or twice; the volume is
  // closed with its file mark.
  EXPECT_STREQ(vtape::layout(tape.c_str()), "D1024 M");
  EXPECT_TRUE(dev->at_weot());
  EXPECT_GT(dcr->block->binbuf, (uint32_t)BLKHDR2_LENGTH);  // kept for the next volume
}

namespace {

// Puts a fresh medium into the drive, as the mounting code would.
std::string next_tape_path;
bool mount_fresh_tape(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  dev->close();
  std::string full = next_tape_path + ".full";
  if (rename(next_tape_path.c_str(), full.c_str()) != 0) return false;
  vtape::reset();
  bstrncpy(dcr->VolumeName, "Tape2", sizeof(dcr->VolumeName));
  if (dev->open(dcr, OPEN_READ_WRITE) < 0) return false;
  create_volume_label(dev, "Tape2", "Default", false);
  dev->vol_label.LabelType = VOL_LABEL;
  dev->set_state(ST_APPEND);
  return write_volume_label_to_block(dcr);
}

}  // namespace

TEST_F(TapeVolume, FullVolumeEndsAndTheJobContinuesOnTheNext) {
  open_tape(TAPE_DEFAULT_CAPS, 0, 1024);
  vtape::set_capacity(tape.c_str(), 3 * (4 + 1024));
  dev->VolCatInfo.VolCatBytes = 0;
  bstrncpy(dev->VolCatInfo.VolCatName, "Tape1", sizeof(dev->VolCatInfo.VolCatName));
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(write_block_of(100, i)) << i;

  // The fourth block does not fit: the volume is closed ...
  next_tape_path = tape;
  hooks.mount_next_fn = mount_fresh_tape;
  DEV_RECORD* rec = pattern_record(4, STREAM_FILE_DATA, 100);
  ASSERT_TRUE(write_record_to_block(dcr->block, rec));
  free_record(rec);
  int jobmedia_before = hooks.jobmedia;
  // ... and the block goes to the next volume after its label.
  EXPECT_TRUE(write_block_to_device(dcr)) << dev->errmsg;
  EXPECT_GT(hooks.jobmedia, jobmedia_before);
  EXPECT_EQ(hooks.mount_next, 1);
  EXPECT_STREQ(vtape::layout((tape + ".full").c_str()), "D1024 D1024 D1024 M");
  EXPECT_STREQ(vtape::layout(tape.c_str()), "D1024 D1024");
  EXPECT_EQ(dev->get_blocked(), BST_NOT_BLOCKED);
  EXPECT_EQ(jcr->NumWriteVolumes, 1);

  // The new volume reads back: its label, then the block that did not fit.
  dev->close();
  bstrncpy(dcr->VolumeName, "Tape2", sizeof(dcr->VolumeName));
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
  EXPECT_EQ(read_dev_volume_label(dcr), VOL_OK) << jcr->errmsg;
  ASSERT_TRUE(dev->fsr(1));
  ASSERT_TRUE(read_block_from_dev(dcr, false)) << dev->errmsg;
  DEV_RECORD* got = new_record();
  ASSERT_TRUE(read_record_from_block(dcr, dcr->block, got));
  EXPECT_EQ(got->FileIndex, 4);
  free_record(got);
}

TEST_F(TapeVolume, FullVolumeWhenTheNextCannotBeMounted) {
  open_tape(TAPE_DEFAULT_CAPS, 0, 1024);
  vtape::set_capacity(tape.c_str(), 4 + 1024);
  ASSERT_TRUE(write_block_of(100, 1));
  hooks.fail_mount_next = true;
  DEV_RECORD* rec = pattern_record(2, STREAM_FILE_DATA, 10);
  ASSERT_TRUE(write_record_to_block(dcr->block, rec));
  free_record(rec);
  DEV_BLOCK* data_block = dcr->block;
  EXPECT_FALSE(write_block_to_device(dcr));
  EXPECT_EQ(dcr->block, data_block);  // the data block is back on the DCR
  EXPECT_GT(dcr->block->binbuf, (uint32_t)BLKHDR2_LENGTH);
  EXPECT_EQ(dev->get_blocked(), BST_NOT_BLOCKED);
  EXPECT_STREQ(dev->VolCatInfo.VolCatStatus, "Full");
}

TEST_F(TapeVolume, TwoFileMarksEndTheData) {
  open_tape(TAPE_DEFAULT_CAPS, 0, 1024);
  ASSERT_TRUE(write_block_of(10, 1));
  ASSERT_TRUE(dev->weof(2));
  ASSERT_TRUE(dev->rewind(dcr));
  EXPECT_TRUE(read_block_from_dev(dcr, false));
  EXPECT_FALSE(read_block_from_dev(dcr, false));  // first mark
  EXPECT_TRUE(dev->at_eof());
  EXPECT_FALSE(dev->at_eot());
  EXPECT_FALSE(read_block_from_dev(dcr, false));  // second mark
  EXPECT_TRUE(dev->at_eot());
  EXPECT_FALSE(read_block_from_dev(dcr, false));
}

TEST_F(TapeVolume, StatusWord) {
  open_tape();
  uint32_t st = status_dev(dev);
  EXPECT_EQ(st & (DEVSTAT_TAPE | DEVSTAT_BOT | DEVSTAT_ONLINE), DEVSTAT_TAPE | DEVSTAT_BOT | DEVSTAT_ONLINE);
  dev->set_state(ST_EOF);
  EXPECT_TRUE(status_dev(dev) & DEVSTAT_EOF);
}

TEST_F(TapeVolume, RewindRetriesAndOffline) {
  open_tape(TAPE_DEFAULT_CAPS, 0, 1024);
  write_three_files();
  ASSERT_TRUE(dev->fsf(1));
  // The first failure with a DCR reopens the drive and tries again at once.
  int before = vtape::op_count(tape.c_str(), MTREW);
  vtape::inject(tape.c_str(), MTREW, EIO, 1);
  EXPECT_TRUE(dev->rewind(dcr)) << dev->errmsg;
  EXPECT_EQ(vtape::op_count(tape.c_str(), MTREW), before + 2);
  expect_pos(0, 0);
  // Without a DCR, and no time left to wait, a failure is final.
  res->res.max_rewind_wait = 0;
  dev->max_rewind_wait = 0;
  vtape::inject(tape.c_str(), MTREW, EIO, 1);
  EXPECT_FALSE(dev->rewind(nullptr));
  EXPECT_NE(strstr(dev->errmsg, "Rewind error on \"Drive-0\""), nullptr) << dev->errmsg;
  // A refused rewind is not retried at all.
  vtape::refuse_op(tape.c_str(), MTREW);
  before = vtape::op_count(tape.c_str(), MTREW);
  EXPECT_FALSE(dev->rewind(nullptr));
  EXPECT_EQ(vtape::op_count(tape.c_str(), MTREW), before + 1);

  // Offline: the drive unloads and the position starts over.
  dev->set_state(ST_APPEND | ST_READ);
  EXPECT_TRUE(dev->offline());
  EXPECT_FALSE(dev->can_append());
  EXPECT_EQ(dev->file, 0u);
  char buf[2048];
  EXPECT_EQ(tape_read(dev->fd, buf, sizeof(buf)), -1);  // no medium until loaded
  EXPECT_TRUE(load_dev(dev));
  EXPECT_EQ(tape_read(dev->fd, buf, sizeof(buf)), 1024);  // the first block again
}
