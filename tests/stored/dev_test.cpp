// The device object: creation from a Device resource, opening and closing,
// volume names as file names, wait timers and the directory scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/stored/sd_fixture.h"

// Builds DEVICE objects with init_dev from Device resources over temporary directories, files and
// a fifo, and checks what each object then holds and does. The plain tests make their own devices
// and end them with term(), while the FileDevice tests work on one file device and one DCR that
// are made afresh for each test. There the volume name goes into dcr->VolumeName before open(),
// which takes the file name from it. The descriptor, state bits and position are then read
// straight from the device.
TEST(Device, BlockSizesAndPollInterval) {
  TempDir dir;
  struct Case {
    uint32_t max_block;
    uint32_t want_max;
    uint32_t want_buffer;  // a new block's buffer
  } cases[] = {
      {0, 0, 64512}, {2000000, 0, 64512}, {65000, 65000, 65000}, {1000000, 1000000, 1000000}, {131072, 131072, 131072},
  };
  // A limit of 2000000 is dropped to 0 and so gives the same 64512 byte buffer as no limit at all,
  // while 1000000 is still taken. 65000 shows that a size need not be a multiple of 512.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_block);
    TestDevRes res("FileStorage", dir.path(), DEV_TYPE_FILE, 0);
    res.res.max_block_size = c.max_block;
    DEVICE* dev = init_dev(nullptr, &res.res);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->max_block_size, c.want_max);
    DEV_BLOCK* b = new_block(dev);
    EXPECT_EQ(b->buf_len, c.want_buffer);
    free_block(b);
    dev->term();
    // Ending the device also clears the resource's pointer to it, so nobody can reach the ended
    // device through the resource.
    EXPECT_EQ(res.res.dev, nullptr);
  }
  struct {
    uint64_t given;
    int64_t want;
  } polls[] = {{0, 0}, {10, 60}, {59, 60}, {60, 60}, {300, 300}};
  // Zero stays zero, but an interval from 1 to 59 is raised to 60: 10 and 59 both become 60, and
  // 300 is kept.
  for (auto& p : polls) {
    TestDevRes res("FileStorage", dir.path(), DEV_TYPE_FILE, 0);
    res.res.volume_poll_interval = p.given;
    DEVICE* dev = init_dev(nullptr, &res.res);
    EXPECT_EQ(dev->volume_poll_interval, p.want) << p.given;
    dev->term();
  }
}

TEST(Device, TypesFromTheResource) {
  TempDir dir;
  std::string plain = dir.file("plain");
  close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  struct Case {
    const char* what;
    std::string archive;
    int type;
    uint32_t caps;
    int32_t label_type;
    bool made;
    int want_type;
  } cases[] = {
      {"directory without a type", dir.path(), 0, 0, LABEL_NATIVE, true, DEV_TYPE_FILE},
      {"plain file without a type", plain, 0, 0, LABEL_NATIVE, false, 0},
      {"missing path without a type", dir.file("none"), 0, 0, LABEL_NATIVE, false, 0},
      {"DVD", plain, 0, CAP_REQMOUNT, LABEL_NATIVE, true, DEV_TYPE_DVD},
      {"ANSI labels", dir.path(), DEV_TYPE_FILE, 0, LABEL_ANSI, false, DEV_TYPE_FILE},
      {"ANSI labels on a tape", plain, DEV_TYPE_TAPE, 0, LABEL_ANSI, true, DEV_TYPE_TAPE},
      {"IBM labels on a tape", plain, DEV_TYPE_TAPE, 0, LABEL_IBM, true, DEV_TYPE_TAPE},
      // Looking for labels finds none off a tape: the volume label is read.
      {"checked labels", dir.path(), DEV_TYPE_FILE, CAP_CHECKLABELS, LABEL_NATIVE, true, DEV_TYPE_FILE},
      {"fifo", plain, DEV_TYPE_FIFO, 0, LABEL_NATIVE, true, DEV_TYPE_FIFO},
      {"tape", plain, DEV_TYPE_TAPE, 0, LABEL_NATIVE, true, DEV_TYPE_TAPE},
  };
  // The type is checked on the resource even when no device is made. A directory given with type 0
  // is written back as DEV_TYPE_FILE, whereas a plain file or a missing path leaves the 0 in
  // place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDevRes res("Dev", c.archive, c.type, c.caps);
    res.res.label_type = c.label_type;
    DEVICE* dev = init_dev(nullptr, &res.res);
    EXPECT_EQ(dev != nullptr, c.made);
    EXPECT_EQ(res.res.device_type, c.want_type);
    if (dev) {
      EXPECT_EQ(dev->device_type, c.want_type);
      EXPECT_EQ(dev->has_cap(CAP_STREAM_DEVICE), c.want_type == DEV_TYPE_FIFO);
      EXPECT_STREQ(dev->print_name, ("\"Dev\" (" + c.archive + ")").c_str());
      dev->term();
    }
  }
}

class FileDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks go in before the device is made, so that they are in place for whatever the device
    // calls.
    hooks.install();
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, 0);
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    dcr = make_dcr(dev, nullptr);
  }
  void TearDown() override {
    // The DCR was made for the device and goes first. The callbacks are reset last, before the
    // hooks member they lead to is destroyed with the fixture.
    destroy_dcr(dcr);
    dev->term();
    reset_dev_callbacks();
  }
  TempDir dir;
  RecordingHooks hooks;
  std::unique_ptr<TestDevRes> res;
  DEVICE* dev = nullptr;
  DCR* dcr = nullptr;
};

TEST_F(FileDevice, VolumeNamesBecomeFileNamesOnlyWhenLegal) {
  struct Case {
    std::string name;
    bool legal;
  } cases[] = {
      {"Vol-0001", true}, {"a:b.c_d", true}, {std::string(127, 'v'), true}, {std::string(128, 'v'), false},
      {"", false}, {".", false}, {"..", false}, {"../etc", false}, {"a/b", false}, {"with blank", false},
      {"x\\y", false}, {"caf\xc3\xa9", false}, {"...", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_volume_name_legal(c.name.c_str()), c.legal);
    // A name too long for the array would be cut by bstrncpy and could turn into a legal one: 128
    // letters would become 127. Such names are put to the name check alone.
    if (c.name.size() < sizeof(dcr->VolumeName)) {
      bstrncpy(dcr->VolumeName, c.name.c_str(), sizeof(dcr->VolumeName));
      int fd = dev->open(dcr, CREATE_READ_WRITE);
      EXPECT_EQ(fd >= 0, c.legal) << dev->errmsg;
      // Without this close the next name could be answered with the descriptor of the one before,
      // since open() in an unchanged mode returns the open descriptor.
      dev->close();
    }
  }
}

TEST_F(FileDevice, VolumeFileIsNotOpenedThroughALink) {
  std::string target = dir.file("elsewhere");
  close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600));
  // The link leads to an existing, writable file, so following it would succeed. ELOOP shows that
  // the link itself was the reason for the failure.
  ASSERT_EQ(symlink(target.c_str(), dir.file("Vol1").c_str()), 0);
  bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
  EXPECT_LT(dev->open(dcr, OPEN_READ_WRITE), 0);
  EXPECT_EQ(dev->dev_errno, ELOOP);
}

TEST_F(FileDevice, OpenModesAndClose) {
  dcr->VolumeName[0] = 0;
  EXPECT_LT(dev->open(dcr, CREATE_READ_WRITE), 0);
  EXPECT_NE(strstr(dev->errmsg, "No Volume name given"), nullptr);

  bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
  int fd = dev->open(dcr, CREATE_READ_WRITE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev->open(dcr, CREATE_READ_WRITE), fd);  // same mode: same descriptor
  // The bits are set by hand to see which outlive a reopen in another mode: label and append stay,
  // end of file is cleared.
  dev->set_state(ST_LABEL | ST_APPEND | ST_EOF);
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);  // another mode: reopened
  EXPECT_EQ(dev->openmode, OPEN_READ_ONLY);
  EXPECT_TRUE(dev->is_labeled());
  EXPECT_TRUE(dev->can_append());
  EXPECT_FALSE(dev->at_eof());

  // Values other than zero, so that the zeros after close() prove a reset.
  dev->file = 3;
  dev->block_num = 9;
  dev->close();
  EXPECT_FALSE(dev->is_open());
  EXPECT_EQ(dev->openmode, 0);
  EXPECT_EQ(dev->loaded_slot, -1);
  EXPECT_EQ(dev->state & (ST_LABEL | ST_APPEND | ST_READ | ST_EOT | ST_WEOT | ST_EOF), 0u);
  EXPECT_EQ(dev->file, 0u);
  EXPECT_EQ(dev->block_num, 0u);
  dev->close();  // closing again changes nothing
  EXPECT_FALSE(dev->is_open());
}

TEST_F(FileDevice, PositionsOnAFileVolume) {
  bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
  ASSERT_GE(dev->open(dcr, CREATE_READ_WRITE), 0);
  std::string data(5000, 'x');
  // The bytes go straight to the descriptor, past the device's own counting, so eod() has to find
  // the end at 5000 by itself.
  ASSERT_EQ(::write(dev->fd, data.data(), data.size()), 5000);
  EXPECT_TRUE(dev->eod(dcr));
  EXPECT_EQ(dev->file_addr, 5000u);
  EXPECT_TRUE(dev->at_eot());
  // On a file volume, file 0 and block 1234 mean byte 1234, and update_pos() turns that address
  // back into block number 1234.
  EXPECT_TRUE(dev->reposition(dcr, 0, 1234));
  EXPECT_EQ(dev->file_addr, 1234u);
  EXPECT_TRUE(dev->update_pos(dcr));
  EXPECT_EQ(dev->block_num, 1234u);
  EXPECT_FALSE(dev->bsf(1));  // not a tape
  EXPECT_TRUE(dev->fsf(1));   // nothing to do on a file
  EXPECT_FALSE(dev->fsr(1));
  EXPECT_TRUE(dev->weof(1));
  // Both bits are expected of a file volume although the last position set was 1234 and not the
  // start.
  uint32_t st = status_dev(dev);
  EXPECT_EQ(st & (DEVSTAT_BOT | DEVSTAT_ONLINE), DEVSTAT_BOT | DEVSTAT_ONLINE);
  EXPECT_TRUE(dev->truncate(dcr));
  struct stat sb;
  ASSERT_EQ(fstat(dev->fd, &sb), 0);
  EXPECT_EQ(sb.st_size, 0);
}

TEST_F(FileDevice, WaitTimersDouble) {
  SD_JCR* jcr = make_jcr(3);
  dcr->jcr = jcr;
  init_device_wait_timers(dcr);
  EXPECT_EQ(dev->wait_interval, 3600);
  EXPECT_EQ(jcr->wait_interval, 3600);
  // 3600 doubles to 57600 in four calls. The fifth would give 115200 and is held at 86400, as are
  // those after it.
  const int want[] = {7200, 14400, 28800, 57600, 86400, 86400, 86400, 86400, 86400};
  for (int i = 0; i < 9; i++) {
    bool more = double_dev_wait_time(dev);
    EXPECT_EQ(dev->wait_interval, want[i]) << i;
    EXPECT_EQ(dev->wait_remaining, want[i]);
    EXPECT_EQ(more, i < 8) << i;  // false on the ninth call
  }
  // The job is detached before it is destroyed, since TearDown still has to destroy the DCR.
  dcr->jcr = nullptr;
  destroy_jcr(jcr);
}

TEST_F(FileDevice, ScanDirectoryForAVolume) {
  for (const char* bad : {"with blank", "ok-but-dir"}) {
    std::string p = dir.file(bad);
    if (strcmp(bad, "ok-but-dir") == 0) {
      mkdir(p.c_str(), 0700);
    } else {
      close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    }
  }
  // The name "linked" is legal, so this entry has to be passed over for being a link, not for its
  // name.
  symlink(dir.file("with blank").c_str(), dir.file("linked").c_str());
  bstrncpy(dcr->VolumeName, "Wanted", sizeof(dcr->VolumeName));
  EXPECT_FALSE(dev->scan_dir_for_volume(dcr));
  EXPECT_STREQ(dcr->VolumeName, "Wanted");
  EXPECT_EQ(hooks.get_volume_info, 0);  // nothing was a candidate

  close(::open(dir.file("Vol-7").c_str(), O_CREAT | O_WRONLY, 0600));
  close(::open(dir.file("Vol-8").c_str(), O_CREAT | O_WRONLY, 0600));
  // The hook accepts Vol-8 alone, so the result is the same whichever of the two files the
  // directory lists first.
  hooks.accept_volume = "Vol-8";
  EXPECT_TRUE(dev->scan_dir_for_volume(dcr));
  EXPECT_STREQ(dcr->VolumeName, "Vol-8");
  EXPECT_STREQ(dev->VolCatInfo.VolCatName, "Vol-8");
}

TEST(Device, FifoOpenWaitsForItsPeerOnlyAsLongAsAllowed) {
  TempDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TestDevRes res("Fifo", fifo, DEV_TYPE_FIFO, 0);
  res.res.max_open_wait = 1;
  DEVICE* dev = init_dev(nullptr, &res.res);
  ASSERT_NE(dev, nullptr);
  // Nobody reads: the write open gives up after the wait.
  EXPECT_LT(dev->open(nullptr, OPEN_WRITE_ONLY), 0);
  EXPECT_EQ(dev->dev_errno, ETIMEDOUT);
  EXPECT_NE(strstr(dev->errmsg, "Unable to open device \"Fifo\""), nullptr) << dev->errmsg;
  // With a reader the open goes through and writes reach it.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // A nonblocking open for reading succeeds on a fifo without a writer, so the reader is there
  // before the device opens its end.
  ASSERT_GE(reader, 0);
  ASSERT_GE(dev->open(nullptr, OPEN_WRITE_ONLY), 0) << dev->errmsg;
  EXPECT_EQ(dev->write_block_raw("abc", 3), 3);
  char buf[4];
  // The buffer has room for four bytes, so a result of 3 also shows that nothing was added to the
  // data.
  EXPECT_EQ(::read(reader, buf, sizeof(buf)), 3);
  close(reader);
  dev->term();
}
