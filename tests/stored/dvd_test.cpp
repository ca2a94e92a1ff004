// DVD volumes in parts: part paths from checked names only, exclusive
// creation of new parts, and a backup in small parts burnt by a stand-in
// write-part command, read back across the parts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "stored/block.h"
#include "stored/dev_callbacks.h"
#include "stored/dvd.h"
#include "stored/label.h"
#include "stored/mount_cmd.h"
#include "stored/read_record.h"
#include "stored/record.h"
#include "tests/stored/sd_fixture.h"

namespace {

const std::string kFixtures = std::string(WYVORN_SOURCE_DIR) + "/tests/fixtures/dvd/";

// The parts counted in the Director's catalog by the last volume update.
uint32_t catalog_parts = 0;
bool record_update(DCR* dcr, bool) {
  catalog_parts = dcr->dev->VolCatInfo.VolCatParts;
  return true;
}

class DvdVolume : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    hooks.install();
    install_dvd_hooks();
    DEV_CALLBACKS cb = dev_callbacks();
    cb.mount = mount_dev;
    cb.dir_update_volume_info = record_update;
    set_dev_callbacks(cb);
    catalog_parts = 0;
    spool = dir.file("spool");
    mnt = dir.file("mnt");
    mkdir(spool.c_str(), 0700);
    mkdir(mnt.c_str(), 0700);
    write_part = kFixtures + "write-part %v %m";
    free_space = kFixtures + "free-space %m";
    res = std::make_unique<TestDevRes>("Dvd-0", dir.file("dvd-drive"), DEV_TYPE_DVD, CAP_LABEL | CAP_REQMOUNT);
    res->res.spool_directory = spool.data();
    res->res.mount_point = mnt.data();
    res->res.mount_command = truecmd.data();
    res->res.unmount_command = truecmd.data();
    res->res.write_part_command = write_part.data();
    res->res.free_space_command = free_space.data();
    res->res.max_part_size = 70000;
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    jcr = make_jcr(1);
    dcr = make_dcr(dev, jcr);
  }
  void TearDown() override {
    destroy_dcr(dcr);
    if (dev) dev->term();
    destroy_jcr(jcr);
    reset_dev_callbacks();
  }
  void name_volume(const char* name) {
    bstrncpy(dcr->VolumeName, name, sizeof(dcr->VolumeName));
    bstrncpy(dcr->VolCatInfo.VolCatName, name, sizeof(dcr->VolCatInfo.VolCatName));
    bstrncpy(dev->VolCatInfo.VolCatName, name, sizeof(dev->VolCatInfo.VolCatName));
  }

  std::string spool, mnt, write_part, free_space, truecmd = "/bin/true";
};

}  // namespace

TEST_F(DvdVolume, PartPathsComeFromCheckedNamesOnly) {
  struct Case {
    const char* volume;
    uint32_t part;
    bool ok;
    std::string spooled, mounted;
  } cases[] = {
      {"DVD-0001", 1, true, spool + "/DVD-0001", mnt + "/DVD-0001"},
      {"DVD-0001", 3, true, spool + "/DVD-0001.3", mnt + "/DVD-0001.3"},
      {"../escape", 1, false, "", ""},
      {"a/b", 2, false, "", ""},
      {"..", 1, false, "", ""},
      {"", 1, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    name_volume(c.volume);
    dev->part = c.part;
    std::string s, m;
    EXPECT_EQ(make_spooled_dvd_filename(dev, s), c.ok);
    EXPECT_EQ(make_mounted_dvd_filename(dev, m), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.spooled);
      EXPECT_EQ(m, c.mounted);
    }
    // The write-part command's %v is the same checked path, or nothing.
    POOLMEM* out = get_pool_memory(PM_FNAME);
    edit_mount_codes(dev, out, "%v");
    EXPECT_EQ(std::string(out), c.spooled);
    free_pool_memory(out);
  }
  // A directory already ending in "/" gets no second one.
  std::string slashed = mnt + "/";
  res->res.mount_point = slashed.data();
  name_volume("V");
  dev->part = 2;
  std::string m;
  ASSERT_TRUE(make_mounted_dvd_filename(dev, m));
  EXPECT_EQ(m, mnt + "/V.2");
}

// A new part is created, never opened through a link planted in its place.
TEST_F(DvdVolume, NewPartIsNotOpenedThroughALink) {
  name_volume("DVD-1");
  std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (spool + "/DVD-1").c_str()), 0);
  EXPECT_LT(dev->open(dcr, OPEN_READ_WRITE), 0);
  std::ifstream in(victim);
  std::string body;
  in >> body;
  EXPECT_EQ(body, "keep");
  // Labelling creates the part afresh: the link goes, the victim stays.
  ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "DVD-1", "Default", false, false)) << dev->errmsg;
  struct stat st;
  ASSERT_EQ(lstat((spool + "/DVD-1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream again(victim);
  again >> body;
  EXPECT_EQ(body, "keep");
}

TEST_F(DvdVolume, BackupInPartsAndReadBack) {
  name_volume("DVD-1");
  ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "DVD-1", "Default", false, false)) << dev->errmsg;
  dev->close();

  // Appending: the label read back, then to the end of the volume.
  dev->part = 0;
  ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
  ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK) << jcr->errmsg;
  ASSERT_TRUE(dev->eod(dcr)) << dev->errmsg;
  dev->set_state(ST_APPEND);
  for (int32_t fi = 1; fi <= 6; fi++) {
    DEV_RECORD* rec = pattern_record(fi, STREAM_FILE_DATA, 30000);
    ASSERT_TRUE(write_record_to_block(dcr->block, rec));
    free_record(rec);
    ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
  }
  ASSERT_TRUE(terminate_writing_volume(dcr, nullptr)) << dev->errmsg;

  // Parts of at most two data blocks, all burnt, nothing left in the spool
  // directory.
  std::vector<std::string> parts = dir_entries(mnt);
  EXPECT_EQ(parts, (std::vector<std::string>{"DVD-1", "DVD-1.2", "DVD-1.3"}));
  EXPECT_EQ(dir_entries(spool), std::vector<std::string>{});
  EXPECT_EQ(dev->num_dvd_parts, parts.size());
  EXPECT_EQ(catalog_parts, parts.size());

  // Read back from part 1 across every part.
  uint32_t nparts = dev->num_dvd_parts;
  dev->close();
  dev->part = 0;
  dev->part_start = 0;
  dev->num_dvd_parts = 0;
  dcr->VolCatInfo.VolCatParts = nparts;
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0) << dev->errmsg;
  ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK) << jcr->errmsg;
  dev->set_state(ST_READ);
  EXPECT_EQ(read_back_pattern_records(dcr), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

// A burn that fails keeps the spooled part: its data is not lost.
TEST_F(DvdVolume, FailedBurnKeepsTheSpooledPart) {
  name_volume("DVD-1");
  std::ofstream(mnt + "/fail") << "";
  std::ofstream(mnt + "/.keep") << "";
  // The mount point holds only empty files: a blank DVD.
  ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "DVD-1", "Default", false, false)) << dev->errmsg;
  ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
  EXPECT_FALSE(dvd_write_part(dcr));
  EXPECT_NE(strstr(dev->errmsg, "burn refused"), nullptr) << dev->errmsg;
  EXPECT_EQ(dir_entries(spool), std::vector<std::string>{"DVD-1"});
  EXPECT_EQ(dev->num_dvd_parts, 0u);
}

// A burn that fails while a job writes fails the job at once: the writer,
// not the volume, is at fault, so no other volume is asked for.
TEST_F(DvdVolume, FailedBurnWhileWritingFailsTheJobWithoutAVolumeChange) {
  name_volume("DVD-1");
  ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "DVD-1", "Default", false, false)) << dev->errmsg;
  dev->close();
  dev->part = 0;
  ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
  ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK) << jcr->errmsg;
  ASSERT_TRUE(dev->eod(dcr)) << dev->errmsg;
  dev->set_state(ST_APPEND);
  std::ofstream(mnt + "/fail") << "";
  bool failed = false;
  for (int32_t fi = 1; fi <= 6 && !failed; fi++) {
    DEV_RECORD* rec = pattern_record(fi, STREAM_FILE_DATA, 30000);
    ASSERT_TRUE(write_record_to_block(dcr->block, rec));
    free_record(rec);
    failed = !write_block_to_device(dcr);
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(job_canceled(jcr)) << (char)jcr->JobStatus;
  EXPECT_EQ(hooks.mount_next, 0);
}

TEST_F(DvdVolume, DvdWithDataIsNotWrittenOn) {
  name_volume("DVD-1");
  std::ofstream(mnt + "/other") << "data";
  EXPECT_LT(dev->open(dcr, OPEN_READ_WRITE), 0);
  EXPECT_NE(strstr(dev->errmsg, "contains data, please blank it before writing"), nullptr) << dev->errmsg;
  EXPECT_EQ(dir_entries(spool), std::vector<std::string>{});
}

// A free-space command whose output is no number fails three times, a
// second apart, and leaves no free space known.
TEST_F(DvdVolume, FreeSpaceCommandThatFailsThreeTimes) {
  name_volume("DVD-1");
  std::ofstream(mnt + "/free") << "not a number\n";
  dev->set_state(ST_MOUNTED);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dev_callbacks().update_freespace(dev));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(secs, 1.9);
  EXPECT_EQ(dev->free_space, 0u);
  EXPECT_EQ(dev->free_space_errno, EPIPE);
  EXPECT_FALSE(dev->is_freespace_ok());
  EXPECT_NE(strstr(dev->errmsg, "Cannot run free space command. Results=not a number"), nullptr) << dev->errmsg;
  std::ofstream(mnt + "/free") << "12345\n";
  EXPECT_TRUE(dev_callbacks().update_freespace(dev)) << dev->errmsg;
  EXPECT_EQ(dev->free_space, 12345u);
}

// Truncating burns an empty part 1 and tells the Director the volume has
// no parts and no bytes; seeking past the end is refused.
TEST_F(DvdVolume, TruncateEmptiesTheVolume) {
  name_volume("DVD-1");
  ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "DVD-1", "Default", false, false)) << dev->errmsg;
  ASSERT_TRUE(dvd_write_part(dcr)) << dev->errmsg;
  struct stat st;
  ASSERT_EQ(stat((mnt + "/DVD-1").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  errno = 0;
  EXPECT_EQ(dev->lseek(dcr, 1, SEEK_END), -1);
  EXPECT_EQ(errno, EINVAL);
  catalog_parts = 99;
  ASSERT_TRUE(dev->truncate(dcr)) << dev->errmsg;
  EXPECT_EQ(catalog_parts, 0u);
  EXPECT_EQ(dev->VolCatInfo.VolCatBytes, 0u);
  ASSERT_EQ(stat((mnt + "/DVD-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(dir_entries(spool), std::vector<std::string>{});
}
