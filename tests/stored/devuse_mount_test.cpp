// Mounting volumes for writing: labelling blank volumes, the autolabel
// decisions, volume files whose size differs from the catalog, and two jobs
// appending to one file device at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "lib/jcr.h"
#include "lib/locks.h"
#include "stored/acquire.h"
#include "stored/autochanger.h"
#include "stored/block.h"
#include "stored/lock.h"
#include "stored/mount.h"
#include "stored/record.h"
#include "lib/label_types.h"
#include "tests/stored/devuse_fixture.h"
#include "tests/stored/volume_blocks.h"
#include "tests/stored/vtape.h"

namespace {

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct MountTest : ::testing::Test {
  DevUseEnv env;
  DEVRES* res = nullptr;
  DEVICE* dev = nullptr;
  void SetUp() override {
    res = env.add_file_device("File-1");
    res->dev = dev = init_dev(nullptr, res);
    ASSERT_NE(nullptr, dev);
  }
  std::string volume_path(const std::string& name) { return env.dir.file("File-1/" + name); }
  DCR* job_dcr(SD_JCR* jcr) {
    DCR* dcr = new_dcr(jcr, dev);
    bstrncpy(dcr->pool_name, "Full", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    return dcr;
  }
  // A fresh Director whose catalog holds the blank volumes `names`, offered
  // for appending in that order: one case of a table.
  void fresh_catalog(const std::vector<std::string>& names) {
    env.director = FakeDirector{};
    env.director.install();
    for (const std::string& name : names) env.director.add(name, "Append", 0);
    env.director.appendable = names;
  }
  // One job: acquire, the append path's start of range, `blocks` blocks of
  // one record each, release.
  void backup(uint32_t jobid, int blocks, std::vector<std::pair<uint64_t, uint64_t>>* spans = nullptr,
              JobMessages* messages = nullptr) {
    SD_JCR* jcr = make_jcr(jobid);
    if (messages) messages->attach(jcr);
    DCR* dcr = job_dcr(jcr);
    ASSERT_EQ(dcr, acquire_device_for_append(dcr));
    lock_device(dev);
    set_new_volume_parameters(dcr);
    V(dev->mutex);
    DEV_RECORD* rec = new_record();
    for (int i = 1; i <= blocks; i++) {
      rec->data = check_pool_memory_size(rec->data, 1000);
      fill_pattern(rec->data, 1000, (uint32_t)i);
      rec->data_len = 1000;
      rec->FileIndex = i;
      rec->Stream = STREAM_FILE_DATA;
      rec->VolSessionId = jobid;
      rec->VolSessionTime = jcr->VolSessionTime;
      ASSERT_TRUE(write_record_to_block(dcr->block, rec));
      lock_device(dev);
      uint64_t before = dev->file_addr;
      ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
      if (spans) spans->emplace_back(before, dev->file_addr);
      V(dev->mutex);
      empty_block(dcr->block);
      std::this_thread::yield();
    }
    free_record(rec);
    release_device(dcr);
    destroy_jcr(jcr);
  }
};

TEST_F(MountTest, BlankVolumeIsLabelledAndThenAppendedTo) {
  env.director.add("Vol1", "Append", 0);
  env.director.appendable = {"Vol1"};
  backup(81, 3);
  EXPECT_GT(file_size(volume_path("Vol1")), 0);
  ASSERT_FALSE(env.director.updates.empty());
  EXPECT_EQ("Vol1 Append 0 1", env.director.updates[0]);  // labelled: status Append
  EXPECT_EQ((uint64_t)file_size(volume_path("Vol1")), env.director.volumes["Vol1"].VolCatBytes);
  ASSERT_EQ(1u, env.director.jobmedia.size());
  EXPECT_EQ(1u, env.director.jobmedia[0].FirstIndex);
  EXPECT_EQ(3u, env.director.jobmedia[0].LastIndex);
  // A second job finds the volume written and moves to its end.
  off_t after_first = file_size(volume_path("Vol1"));
  backup(82, 2);
  EXPECT_GT(file_size(volume_path("Vol1")), after_first);
  EXPECT_EQ((uint64_t)file_size(volume_path("Vol1")), env.director.volumes["Vol1"].VolCatBytes);
  EXPECT_EQ(0, dev->num_writers);
  EXPECT_EQ(0, dev->num_reserved);
}

// A volume the catalog calls empty is labelled into a fresh file: nothing
// an old file held stays behind the label. Making that file is no fault:
// the daemon reports no failed open for it.
TEST_F(MountTest, LabellingAVolumeTheCatalogCallsEmptyStartsAFreshFile) {
  env.director.add("Vol1", "Append", 0);
  env.director.add("Vol2", "Append", 0);
  env.director.appendable = {"Vol1"};
  std::ofstream(volume_path("Vol1"), std::ios::binary) << std::string(100000, 'o');
  backup(71, 2);
  EXPECT_EQ((uint64_t)file_size(volume_path("Vol1")), env.director.volumes["Vol1"].VolCatBytes);
  std::string error;
  std::vector<VolumeBlock> blocks = read_volume_blocks(env.dir.file("File-1"), "Vol1", &error);
  EXPECT_EQ("", error);
  EXPECT_EQ(3u, blocks.size()) << "the label and the job's two blocks";

  env.director.appendable = {"Vol2"};
  dev->close();
  P(dev->mutex);
  dev->clear_state(ST_APPEND | ST_LABEL);
  V(dev->mutex);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  backup(72, 1);
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_GT(file_size(volume_path("Vol2")), 0);
  EXPECT_EQ(std::string::npos, out.find("Could not open")) << out;
}

TEST_F(MountTest, VolumeFileSizeIsCheckedAgainstTheCatalog) {
  env.director.add("Vol1", "Append", 0);
  env.director.add("Vol2", "Append", 0);
  env.director.appendable = {"Vol1", "Vol2"};
  backup(83, 2);
  off_t good = file_size(volume_path("Vol1"));
  // A torn last block after a crash: cut back to the catalog's size.
  {
    std::ofstream out(volume_path("Vol1"), std::ios::app | std::ios::binary);
    out << std::string(300, 'z');
  }
  backup(84, 1);
  ASSERT_EQ(2u, env.director.jobmedia.size());
  EXPECT_EQ((uint32_t)good, env.director.jobmedia[1].StartBlock);  // the job starts where the catalog ends
  EXPECT_EQ((uint64_t)file_size(volume_path("Vol1")), env.director.volumes["Vol1"].VolCatBytes);

  // A file shorter than the catalog says: the volume goes to Error and
  // the job writes on the next one. A directory of volume files has nothing
  // an operator could mount, so nobody is asked (an ask would fail here).
  env.director.accept_ask_mount = false;
  ASSERT_EQ(0, truncate(volume_path("Vol1").c_str(), good - 100));
  backup(85, 1);
  EXPECT_STREQ("Error", env.director.volumes["Vol1"].VolCatStatus);
  EXPECT_EQ("Vol2", env.director.jobmedia.back().volume);
  EXPECT_EQ(0, env.director.ask_mount);
  EXPECT_EQ(good - 100, file_size(volume_path("Vol1")));
}

// After a crash the catalog's size lags behind the volume file: the blocks
// past it were written by jobs that never ended. When they read back as
// whole blocks (a torn last one is cut off) the job says so, the catalog
// gets the real size and appending goes on after them; anything else past
// the catalog's size puts the volume in Error.
TEST_F(MountTest, BlocksOfUnendedSessionsPastTheCatalogAreKept) {
  struct Case {
    const char* what;
    int torn_bytes;     // bytes of a partial block after the whole ones
    int damaged_block;  // tail block whose data is damaged, -1 for none
    bool kept;
  } cases[] = {
      {"whole blocks", 0, -1, true},
      {"whole blocks and a torn one", 700, -1, true},
      {"a damaged block", 0, 40, false},
  };
  uint32_t jobid = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_catalog({"Vol1", "Vol2"});
    dev->close();
    unlink(volume_path("Vol1").c_str());
    unlink(volume_path("Vol2").c_str());
    backup(++jobid, 2);
    const VOL_CATALOG_INFO before_crash = env.director.volumes["Vol1"];
    // A job writes more than a block size's worth, then the daemons die
    // before the catalog hears of it.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    backup(++jobid, 80, &spans);
    env.director.volumes["Vol1"] = before_crash;
    env.director.jobmedia.clear();
    dev->close();
    const uint64_t whole = (uint64_t)file_size(volume_path("Vol1"));
    if (c.torn_bytes) {
      std::ifstream in(volume_path("Vol1"), std::ios::binary);
      std::string first(c.torn_bytes, '\0');
      in.seekg((std::streamoff)spans[0].first);
      in.read(&first[0], c.torn_bytes);
      std::ofstream(volume_path("Vol1"), std::ios::app | std::ios::binary) << first;
    }
    if (c.damaged_block >= 0) {
      std::fstream f(volume_path("Vol1"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp((std::streamoff)spans[c.damaged_block].first + 100);
      f << "damage";
    }
    JobMessages messages;
    std::vector<std::pair<uint64_t, uint64_t>> next;
    backup(++jobid, 1, &next, &messages);
    ASSERT_EQ(1u, next.size());
    if (c.kept) {
      EXPECT_STREQ("Append", env.director.volumes["Vol1"].VolCatStatus);
      EXPECT_EQ(whole, next[0].first) << "the job does not append after the kept blocks";
      EXPECT_EQ((uint64_t)file_size(volume_path("Vol1")), env.director.volumes["Vol1"].VolCatBytes);
      EXPECT_FALSE(messages.containing("hold sessions of jobs that did not end").empty());
      std::string error;
      std::vector<VolumeBlock> blocks = read_volume_blocks(env.dir.file("File-1"), "Vol1", &error);
      EXPECT_EQ("", error);
      EXPECT_EQ(1u + 2 + 80 + 1, blocks.size()) << "the label and every whole block";
      ASSERT_FALSE(env.director.jobmedia.empty());
      EXPECT_EQ("Vol1", env.director.jobmedia.back().volume);
    } else {
      EXPECT_STREQ("Error", env.director.volumes["Vol1"].VolCatStatus);
      ASSERT_FALSE(env.director.jobmedia.empty());
      EXPECT_EQ("Vol2", env.director.jobmedia.back().volume);
    }
  }
}

// The same on a tape: MountTest's jobs on a virtual tape drive that leaves
// the device closed between jobs, so that a test may change the medium.
struct TapeMountTest : MountTest {
  std::string tape;
  void SetUp() override {
    vtape::reset();
    vtape::install();
    res = env.add_file_device("Tape-0", "LTO", CAP_LABEL | (TAPE_DEFAULT_CAPS & ~CAP_ALWAYSOPEN));
    tape = env.dir.file("tape0");
    res->device_type = DEV_TYPE_TAPE;
    res->archive_device = tape.data();
    res->dev = dev = init_dev(nullptr, res);
    ASSERT_NE(nullptr, dev);
  }
  void TearDown() override {
    dev->term();
    res->dev = nullptr;
    vtape::uninstall();
    vtape::reset();
  }
  // Where each record of the medium starts and its length (0: a file mark).
  std::vector<std::pair<uint64_t, uint32_t>> records() {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    std::ifstream in(tape, std::ios::binary);
    unsigned char len[4];
    while (in.read(reinterpret_cast<char*>(len), 4)) {
      uint32_t n = (uint32_t)len[0] << 24 | (uint32_t)len[1] << 16 | (uint32_t)len[2] << 8 | len[3];
      out.emplace_back((uint64_t)in.tellg(), n);
      in.seekg(n, std::ios::cur);
    }
    return out;
  }
};

// After a crash the tape holds a file more than the catalog counts: the
// blocks of the job that never ended and the mark the drive wrote when the
// daemon's descriptor was closed. When that file reads back as whole
// session blocks the job says so, the catalog gets the tape's files, blocks
// and bytes and the job appends after them; anything else past the
// catalog's files puts the tape in Error.
TEST_F(TapeMountTest, BlocksOfUnendedSessionsPastTheCatalogsFilesAreKept) {
  enum Tail { AS_LEFT, DAMAGED_BLOCK, VOLUME_LABEL };
  struct Case {
    const char* what;
    Tail tail;
    bool kept;
  } cases[] = {
      {"the unended job's blocks and the drive's mark", AS_LEFT, true},
      {"a damaged block", DAMAGED_BLOCK, false},
      {"a volume label after them", VOLUME_LABEL, false},
  };
  uint32_t jobid = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_catalog({"TAPE1"});
    env.director.accept_ask_mount = false;
    unlink(tape.c_str());
    backup(++jobid, 3);
    const VOL_CATALOG_INFO before_crash = env.director.volumes["TAPE1"];
    backup(++jobid, 5);
    const VOL_CATALOG_INFO written = env.director.volumes["TAPE1"];
    env.director.volumes["TAPE1"] = before_crash;
    env.director.jobmedia.clear();
    // The label and the first job's blocks, a mark, the unended job's
    // blocks and the drive's mark.
    std::vector<std::pair<uint64_t, uint32_t>> rec = records();
    ASSERT_EQ(11u, rec.size()) << vtape::layout(tape.c_str());
    if (c.tail == DAMAGED_BLOCK) {
      std::fstream f(tape, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp((std::streamoff)rec[7].first + 100);
      f << "damage";
    }
    if (c.tail == VOLUME_LABEL) {
      std::string label(rec[0].second, '\0');
      std::ifstream in(tape, std::ios::binary);
      in.seekg((std::streamoff)rec[0].first);
      in.read(&label[0], (std::streamsize)label.size());
      in.close();
      const uint32_t n = (uint32_t)label.size();
      const char len[4] = {(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
      std::ofstream(tape, std::ios::app | std::ios::binary) << std::string(len, 4) << label << std::string(4, '\0');
    }
    JobMessages messages;
    std::vector<std::pair<uint64_t, uint64_t>> next;
    if (!c.kept) {
      SD_JCR* jcr = make_jcr(++jobid);
      DCR* dcr = job_dcr(jcr);
      EXPECT_EQ(nullptr, acquire_device_for_append(dcr));
      free_dcr(dcr);
      destroy_jcr(jcr);
      EXPECT_STREQ("Error", env.director.volumes["TAPE1"].VolCatStatus);
      EXPECT_TRUE(env.director.jobmedia.empty());
      continue;
    }
    backup(++jobid, 1, &next, &messages);
    EXPECT_FALSE(messages.containing("hold sessions of jobs that did not end").empty());
    const VOL_CATALOG_INFO& now = env.director.volumes["TAPE1"];
    EXPECT_STREQ("Append", now.VolCatStatus);
    rec = records();
    ASSERT_EQ(13u, rec.size()) << vtape::layout(tape.c_str());
    EXPECT_EQ(0u, rec[10].second) << "the job does not append after the drive's mark";
    EXPECT_EQ(written.VolCatFiles + 1, now.VolCatFiles);
    EXPECT_EQ(written.VolCatBlocks + 1, now.VolCatBlocks);
    EXPECT_EQ(written.VolCatBytes + rec[11].second, now.VolCatBytes);
    ASSERT_EQ(1u, env.director.jobmedia.size());
    EXPECT_EQ("TAPE1", env.director.jobmedia[0].volume);
    EXPECT_EQ(written.VolCatFiles, env.director.jobmedia[0].StartFile);
  }
}

TEST_F(MountTest, TwoJobsAppendToOneDeviceAtOnce) {
  env.director.add("Vol1", "Append", 0);
  env.director.appendable = {"Vol1"};
  std::vector<std::pair<uint64_t, uint64_t>> spans[2];
  // Both jobs hold a reservation before either acquires, as after their
  // use commands.
  std::thread a([&] { backup(91, 20, &spans[0]); });
  std::thread b([&] { backup(92, 20, &spans[1]); });
  a.join();
  b.join();
  ASSERT_EQ(2u, env.director.jobmedia.size());
  for (auto& jm : env.director.jobmedia) {
    auto& mine = spans[jm.JobId == 91 ? 0 : 1];
    ASSERT_EQ(20u, mine.size());
    EXPECT_EQ(1u, jm.FirstIndex);
    EXPECT_EQ(20u, jm.LastIndex);
    EXPECT_EQ("Vol1", jm.volume);
    // The range covers every block of the job.
    EXPECT_LE(jm.StartBlock, mine.front().first);
    EXPECT_GE(jm.EndBlock + 1, mine.back().second);
  }
  EXPECT_EQ(0, dev->num_writers);
  EXPECT_EQ(0, dev->num_reserved);
  EXPECT_FALSE(dev->is_open());
  EXPECT_EQ((uint64_t)file_size(volume_path("Vol1")), env.director.volumes["Vol1"].VolCatBytes);
}

TEST_F(MountTest, AlertCommandLinesBecomeAlertMessages) {
  env.director.add("Vol1", "Append", 0);
  env.director.appendable = {"Vol1"};
  std::string alert = "/bin/sh -c 'echo \"first %a\"; echo second'";
  res->alert_command = alert.data();
  JobMessages messages;
  backup(86, 1, nullptr, &messages);
  res->alert_command = nullptr;
  auto alerts = messages.containing("Alert: ");
  ASSERT_EQ(2u, alerts.size());
  EXPECT_NE(std::string::npos, alerts[0].find("Alert: first " + std::string(dev->dev_name) + "\n"));
  EXPECT_NE(std::string::npos, alerts[1].find("Alert: second\n"));
}

TEST_F(MountTest, RestoreReadsItsVolumesInOrder) {
  env.director.add("Vol1", "Append", 0);
  env.director.add("Vol2", "Append", 0);
  env.director.appendable = {"Vol1"};
  backup(87, 1);
  env.director.appendable = {"Vol2"};
  dev->close();
  P(dev->mutex);
  dev->clear_state(ST_APPEND | ST_LABEL);
  V(dev->mutex);
  backup(88, 1);

  SD_JCR* jcr = make_jcr(89);
  JobMessages messages;
  messages.attach(jcr);
  std::vector<READ_VOLUME> vols(2);
  bstrncpy(vols[0].VolumeName, "Vol1", sizeof(vols[0].VolumeName));
  bstrncpy(vols[1].VolumeName, "Vol2", sizeof(vols[1].VolumeName));
  set_job_read_volumes(jcr, vols);
  DCR* dcr = job_dcr(jcr);
  ASSERT_TRUE(acquire_device_for_read(dcr));
  EXPECT_STREQ("Vol1", dev->vol_label.VolumeName);
  EXPECT_TRUE(dev->can_read());
  ASSERT_TRUE(mount_next_read_volume(dcr));
  EXPECT_STREQ("Vol2", dev->vol_label.VolumeName);
  EXPECT_FALSE(mount_next_read_volume(dcr));  // no third volume
  EXPECT_FALSE(acquire_device_for_read(dcr));
  EXPECT_EQ(1u, messages.containing("Logic error: no next volume to read. Numvol=2 Curvol=3").size());
  release_device(dcr);
  EXPECT_FALSE(dev->can_read());
  free_job_read_volumes(jcr);
  destroy_jcr(jcr);
}

TEST(ChangerMount, VolumeMissingFromItsSlotOnlyLosesInChanger) {
  DevUseEnv env;
  DEVRES* res = env.add_file_device("Drive-0", "File", CAP_LABEL | CAP_REM | CAP_RACCESS);
  env.add_changer("Changer", {res});
  ASSERT_TRUE(init_autochangers());
  // A changer's file drive opens its archive device, where loads put media.
  std::string archive = env.dir.file("Drive-0/drive");
  res->archive_device = archive.data();
  res->dev = init_dev(nullptr, res);
  DEVICE* dev = res->dev;
  env.put_state("slot3", "Vol3");
  env.put_state("drive0", "0");
  mkdir((env.state_dir() + "/media").c_str(), 0755);

  // Label a volume "Vol9", then let its file stand where "Vol3" should be:
  // the changer loads slot 3 but the medium holds another volume.
  env.director.add("Vol9", "Append", 0);
  env.director.appendable = {"Vol9"};
  SD_JCR* jcr = make_jcr(97);
  DCR* dcr = new_dcr(jcr, dev);
  ASSERT_EQ(dcr, acquire_device_for_append(dcr));
  release_device(dcr);
  ASSERT_EQ(0, rename(archive.c_str(), (env.state_dir() + "/media/Vol3").c_str()));
  env.director.volumes.erase("Vol9");
  env.director.add("Vol3", "Full", 5000, 3, true);
  env.director.appendable = {"Vol3"};
  env.director.updates.clear();

  dcr = new_dcr(jcr, dev);
  EXPECT_EQ(nullptr, acquire_device_for_append(dcr));
  free_dcr(dcr);
  EXPECT_NE(std::string::npos, env.read_state("log").find("load 3 drive 0"));
  ASSERT_FALSE(env.director.updates.empty());
  EXPECT_EQ("Vol3 Full 0 0", env.director.updates[0]);
  EXPECT_STREQ("Full", env.director.volumes["Vol3"].VolCatStatus);
  EXPECT_FALSE(env.director.volumes["Vol3"].InChanger);
  EXPECT_EQ(0, dev->num_reserved);
  EXPECT_EQ(0, dev->num_writers);
  destroy_jcr(jcr);
}

TEST_F(MountTest, AutolabelDecisions) {
  struct {
    const char* what;
    uint32_t caps;
    const char* status;
    uint64_t bytes;
    bool poll;
    bool opened;
    int want;
    const char* catalog_status;  // after the call
  } rows[] = {
      {"blank volume, may label", CAP_LABEL, "Append", 0, false, true, TRY_READ_LABEL, "Append"},
      {"recycled file volume, may label", CAP_LABEL, "Recycle", 5000, false, true, TRY_READ_LABEL, "Append"},
      {"written volume on removable media", CAP_LABEL | CAP_REM, "Append", 5000, false, true, TRY_DEFAULT, "Append"},
      {"blank volume, may not label, fixed", 0, "Append", 0, false, true, TRY_NEXT_VOLUME, "Error"},
      {"blank volume, may not label, removable", CAP_REM, "Append", 0, false, true, TRY_DEFAULT, "Append"},
      {"polling a file device", CAP_LABEL, "Append", 0, true, true, TRY_DEFAULT, "Append"},
  };
  int n = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string name = "Row" + std::to_string(n++);
    env.director.add(name, row.status, row.bytes);
    dev->capabilities = row.caps;
    dev->poll = row.poll;
    SD_JCR* jcr = make_jcr(95);
    DCR* dcr = job_dcr(jcr);
    bstrncpy(dcr->VolumeName, name.c_str(), sizeof(dcr->VolumeName));
    dcr->VolCatInfo = env.director.volumes[name];
    EXPECT_EQ(row.want, try_autolabel(dcr, row.opened));
    EXPECT_STREQ(row.catalog_status, env.director.volumes[name].VolCatStatus);
    EXPECT_EQ(row.want == TRY_READ_LABEL, file_size(volume_path(name)) > 0);
    dev->close();
    free_dcr(dcr);
    destroy_jcr(jcr);
  }
}

// A volume name no ANSI label can hold (a Label Format longer than 6
// characters) fails the job at once: every next volume of that Pool would
// fail alike, so no operator is asked and the volume is not put in Error.
TEST(MountTapeTest, AnsiNameTooLongFailsTheJobWithoutAnOperatorWait) {
  vtape::reset();
  vtape::install();
  {
    DevUseEnv env;
    DEVRES* res = env.add_file_device("Tape-0", "LTO", CAP_LABEL | TAPE_DEFAULT_CAPS);
    const std::string tape = env.dir.file("tape0");
    res->device_type = DEV_TYPE_TAPE;
    res->archive_device = const_cast<char*>(tape.c_str());
    res->dev = init_dev(nullptr, res);
    ASSERT_NE(nullptr, res->dev);
    for (const char* name : {"Longer7", "Longer8"}) {
      env.director.add(name, "Append", 0);
      env.director.volumes[name].LabelType = LABEL_ANSI;
      env.director.appendable.push_back(name);
    }
    env.director.accept_ask_mount = false;
    JobMessages messages;
    const size_t before = messages.all().size();
    SD_JCR* jcr = make_jcr(61);
    messages.attach(jcr);
    DCR* dcr = new_dcr(jcr, res->dev);
    bstrncpy(dcr->pool_name, "Full", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    EXPECT_EQ(nullptr, acquire_device_for_append(dcr));
    EXPECT_TRUE(job_canceled(jcr)) << (char)jcr->JobStatus;
    // The messages are captured for the whole process: this test's only.
    const std::vector<std::string> all = messages.all();
    const std::vector<std::string> mine(all.begin() + (long)before, all.end());
    auto count = [&](const std::string& part) {
      return std::count_if(mine.begin(), mine.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
    };
    EXPECT_EQ(1, count("ANSI Volume label name \"Longer7\" longer than 6 chars."));
    EXPECT_EQ(0, count("Longer8"));
    EXPECT_EQ(0, count("in Error"));
    EXPECT_EQ(0, env.director.ask_mount);
    EXPECT_STREQ("Append", env.director.volumes["Longer7"].VolCatStatus);
    free_dcr(dcr);
    destroy_jcr(jcr);
    res->dev->term();
    res->dev = nullptr;
  }
  vtape::uninstall();
  vtape::reset();
}

// A backup across two ANSI, then two IBM labelled tapes of the Pool (the
// label type comes with each volume's catalog record), the operator putting
// in the second tape: no error line in the job's messages, the end of the
// first tape re-read past its labels, and each tape reads back its records.
TEST(MountTapeTest, BackupAcrossTwoLabelledTapesLeavesNoErrorAndReadsBack) {
  JobMessages messages;
  // The messages are captured for the whole process: only this test's count.
  const size_t before = messages.all().size();
  auto mine = [&] {
    std::vector<std::string> all = messages.all();
    return std::vector<std::string>(all.begin() + (long)before, all.end());
  };
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const std::string& m : mine()) n += m.find(part) != std::string::npos;
    return n;
  };
  size_t volume_changes = 0;
  for (int type : {LABEL_ANSI, LABEL_IBM}) {
    SCOPED_TRACE(type);
    vtape::reset();
    vtape::install();
    {
      DevUseEnv env;
      DEVRES* res = env.add_file_device("Tape-0", "LTO", CAP_LABEL | (TAPE_DEFAULT_CAPS & ~CAP_ALWAYSOPEN));
      const std::string tape = env.dir.file("tape0"), first = env.dir.file("tape0.first");
      res->device_type = DEV_TYPE_TAPE;
      res->archive_device = const_cast<char*>(tape.c_str());
      DEVICE* dev = res->dev = init_dev(nullptr, res);
      ASSERT_NE(nullptr, dev);
      for (const char* name : {"TAPEA", "TAPEB"}) {
        env.director.add(name, "Append", 0);
        env.director.volumes[name].LabelType = type;
        env.director.volumes[name].VolCatMaxBytes = 8 * 64512;  // the label and seven blocks
        env.director.appendable.push_back(name);
      }
      env.director.skip_full = true;
      env.director.accept_ask_mount = true;
      // The operator takes the first tape out: the drive then holds a blank one.
      env.director.on_ask_mount = [&] {
        if (access(first.c_str(), F_OK) != 0) rename(tape.c_str(), first.c_str());
      };
      SD_JCR* jcr = make_jcr(62);
      messages.attach(jcr);
      DCR* dcr = new_dcr(jcr, dev);
      bstrncpy(dcr->pool_name, "Full", sizeof(dcr->pool_name));
      bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
      ASSERT_EQ(dcr, acquire_device_for_append(dcr));
      lock_device(dev);
      set_new_volume_parameters(dcr);
      V(dev->mutex);
      DEV_RECORD* rec = new_record();
      for (int32_t fi = 1; fi <= 12; fi++) {
        rec->data = check_pool_memory_size(rec->data, 1000);
        fill_pattern(rec->data, 1000, (uint32_t)fi);
        rec->data_len = 1000;
        rec->FileIndex = fi;
        rec->Stream = STREAM_FILE_DATA;
        rec->VolSessionId = 3;
        rec->VolSessionTime = 99;
        ASSERT_TRUE(write_record_to_block(dcr->block, rec));
        ASSERT_TRUE(write_block_to_device(dcr)) << dev->errmsg;
      }
      free_record(rec);
      EXPECT_TRUE(release_device(dcr));  // frees the DCR
      EXPECT_EQ(1, env.director.ask_mount);
      for (const std::string& m : mine()) {
        EXPECT_EQ(m.find("Error"), std::string::npos) << m;
        EXPECT_EQ(m.find("failed"), std::string::npos) << m;
      }
      EXPECT_EQ(++volume_changes, count("Re-read of last block succeeded."));
      ASSERT_EQ(2u, env.director.jobmedia.size());
      EXPECT_EQ("TAPEA", env.director.jobmedia[0].volume);
      EXPECT_EQ("TAPEB", env.director.jobmedia[1].volume);

      // Each tape in turn, read from its labels on.
      std::vector<int32_t> got;
      const std::string second = env.dir.file("tape0.second");
      ASSERT_EQ(0, rename(tape.c_str(), second.c_str()));
      for (const auto& [medium, name] : {std::pair{first, "TAPEA"}, std::pair{second, "TAPEB"}}) {
        ASSERT_EQ(0, rename(medium.c_str(), tape.c_str()));
        SD_JCR* reader = make_jcr(63);
        messages.attach(reader);
        DCR* rd = new_dcr(reader, dev);
        bstrncpy(rd->VolumeName, name, sizeof(rd->VolumeName));
        rd->VolCatInfo.LabelType = type;
        ASSERT_GE(dev->open(rd, OPEN_READ_ONLY), 0) << dev->errmsg;
        ASSERT_EQ(VOL_OK, read_dev_volume_label(rd)) << reader->errmsg;
        EXPECT_EQ(type, dev->label_type);
        dev->set_state(ST_READ);
        for (int32_t fi : read_back_pattern_records(rd)) got.push_back(fi);
        dev->close();
        free_dcr(rd);
        destroy_jcr(reader);
        ASSERT_EQ(0, rename(tape.c_str(), medium.c_str()));
      }
      std::vector<int32_t> want;
      for (int32_t fi = 1; fi <= 12; fi++) want.push_back(fi);
      EXPECT_EQ(want, got);
      for (const std::string& m : mine()) EXPECT_EQ(m.find("Error"), std::string::npos) << m;
      destroy_jcr(jcr);
      dev->term();
      res->dev = nullptr;
    }
    vtape::uninstall();
    vtape::reset();
  }
}

}  // namespace
