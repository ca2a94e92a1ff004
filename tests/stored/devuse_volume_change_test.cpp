// The volume change of a job while other jobs write on the same device, the
// in-use list of a device being written, the hooks of the started daemon,
// catalog refusals at the end of a volume and a volume folder without space.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/jcr.h"
#include "lib/locks.h"
#include "stored/acquire.h"
#include "stored/append.h"
#include "stored/block.h"
#include "stored/dev_callbacks.h"
#include "stored/label.h"
#include "stored/lock.h"
#include "stored/mount.h"
#include "stored/record.h"
#include "stored/reserve.h"
#include "stored/stored_daemon.h"
#include "stored/vol_mgr.h"
#include "tests/stored/devuse_fixture.h"
#include "tests/stored/volume_blocks.h"

namespace {

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct VolumeChangeTest : ::testing::Test {
  DevUseEnv env;
  DEVRES* res = nullptr;
  DEVICE* dev = nullptr;
  std::string folder;
  void SetUp() override { make_device("File-1"); }
  void make_device(const std::string& name) {
    res = env.add_file_device(name);
    folder = env.dir.file(name);
    res->dev = dev = init_dev(nullptr, res);
    ASSERT_NE(nullptr, dev);
  }
  // Catalog volumes Vol1..Voln, empty and appendable, of `max_bytes` each.
  void volumes(int n, uint64_t max_bytes) {
    env.director.skip_full = true;
    for (int i = 1; i <= n; i++) {
      std::string name = "Vol" + std::to_string(i);
      env.director.add(name, "Append", 0);
      env.director.volumes[name].VolCatMaxBytes = max_bytes;
      env.director.appendable.push_back(name);
    }
  }
  // A job's DCR made while the device is closed, as a reservation makes it,
  // then acquired; its JobMedia range starts as the append path starts it.
  DCR* start_job(SD_JCR* jcr) {
    DCR* dcr = new_dcr(jcr, dev);
    bstrncpy(dcr->pool_name, "Full", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    dcr->reserved = true;
    P(dev->mutex);
    dev->num_reserved++;
    bstrncpy(dev->pool_name, dcr->pool_name, sizeof(dev->pool_name));
    bstrncpy(dev->pool_type, dcr->pool_type, sizeof(dev->pool_type));
    V(dev->mutex);
    return dcr;
  }
  bool acquire(DCR* dcr) {
    if (acquire_device_for_append(dcr) != dcr) return false;
    lock_device(dev);
    set_new_volume_parameters(dcr);
    V(dev->mutex);
    return true;
  }
  // One block holding one record of FileIndex `fi` of `len` bytes, written
  // as the append path writes it.
  bool write_one(DCR* dcr, int32_t fi, uint32_t len = 1000) {
    DEV_RECORD* rec = new_record();
    rec->data = check_pool_memory_size(rec->data, len);
    fill_pattern(rec->data, len, (uint32_t)fi);
    rec->data_len = len;
    rec->FileIndex = fi;
    rec->Stream = STREAM_FILE_DATA;
    rec->VolSessionId = dcr->jcr->JobId;
    rec->VolSessionTime = 1;
    bool ok = write_record_to_block(dcr->block, rec) && write_block_to_device(dcr);
    free_record(rec);
    return ok;
  }
  // The fake Director's JobMedia rows as ranges by session (= JobId).
  std::vector<JobMediaRange> rows() {
    std::vector<JobMediaRange> out;
    for (auto& jm : env.director.jobmedia) {
      out.push_back({jm.JobId, jm.volume, jm.FirstIndex, jm.LastIndex,
                     ((uint64_t)jm.StartFile << 32) | jm.StartBlock, ((uint64_t)jm.EndFile << 32) | jm.EndBlock});
    }
    return out;
  }
  // Every volume file of the folder that the catalog knows, read back.
  std::vector<std::pair<std::string, std::vector<VolumeBlock>>> read_back(std::string* errors) {
    std::vector<std::pair<std::string, std::vector<VolumeBlock>>> out;
    for (auto& [name, info] : env.director.volumes) {
      if (file_size(folder + "/" + name) < 0) continue;
      std::string error;
      out.emplace_back(name, read_volume_blocks(folder, name, &error));
      *errors += error;
    }
    return out;
  }
};

// Two jobs write in turn; the first fills each volume and changes it while
// the other's range is open. Each JobMedia record names the volume that
// holds the blocks of its range.
TEST_F(VolumeChangeTest, JobMediaOfEveryJobNamesTheVolumeItsBlocksLieOn) {
  volumes(4, 12000);
  SD_JCR* ja = make_jcr(101);
  SD_JCR* jb = make_jcr(102);
  ja->VolSessionId = 101;
  jb->VolSessionId = 102;
  DCR* a = start_job(ja);
  DCR* b = start_job(jb);
  ASSERT_TRUE(acquire(a));
  ASSERT_TRUE(acquire(b));
  for (int32_t fi = 1; fi <= 15; fi++) {
    ASSERT_TRUE(write_one(a, fi)) << dev->errmsg;
    ASSERT_TRUE(write_one(b, fi)) << dev->errmsg;
  }
  // The second job ends with its end-of-session label just after the first
  // job changed the volume under its open range.
  std::string volume = dev->VolCatInfo.VolCatName;
  for (int32_t fi = 16; fi < 40 && volume == dev->VolCatInfo.VolCatName; fi++) ASSERT_TRUE(write_one(a, fi));
  ASSERT_NE(volume, dev->VolCatInfo.VolCatName);
  ASSERT_TRUE(write_session_label(b, EOS_LABEL));
  ASSERT_TRUE(write_block_to_device(b));
  release_device(a);
  release_device(b);
  std::string errors;
  auto vols = read_back(&errors);
  EXPECT_EQ("", errors);
  ASSERT_GE(vols.size(), 2u) << "no volume change happened";
  for (const std::string& fault : check_jobmedia_ranges(rows(), vols)) ADD_FAILURE() << fault;
  for (auto& jm : env.director.jobmedia) EXPECT_NE("", jm.volume) << "MediaId " << jm.MediaId << " is no volume";
  destroy_jcr(ja);
  destroy_jcr(jb);
}

// A job ends (its last records still in its block) while another job's
// volume change is under way, the device closed and its flags cleared: the
// ending job waits for the change and writes its records and its end of
// session on the volume the device then holds; when the change fails, no
// volume is left to write on and the job fails instead of ending well with
// records unwritten. A job that ended before a change that fails still has
// its range recorded at its release.
TEST_F(VolumeChangeTest, JobEndingDuringAnotherJobsVolumeChangeWaitsForIt) {
  struct Case {
    const char* what;
    int volumes;
    bool ends_during_change;
    bool ends_well;
  } cases[] = {
      {"the change mounts the next volume", 3, true, true},
      {"the change finds no volume", 1, true, false},
      {"the job ended before a change that finds no volume", 1, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (n++) make_device("File-" + std::to_string(n));
    env.director = FakeDirector{};
    env.director.install();
    free_volume_list();
    create_volume_list();
    volumes(c.volumes, 12000);
    JobMessages messages;
    SD_JCR* ja = make_jcr(200 + 2 * n);
    SD_JCR* jb = make_jcr(201 + 2 * n);
    ja->VolSessionId = ja->JobId;
    jb->VolSessionId = jb->JobId;
    messages.attach(jb);
    DCR* a = start_job(ja);
    DCR* b = start_job(jb);
    ASSERT_TRUE(acquire(a));
    ASSERT_TRUE(acquire(b));
    for (int32_t fi = 1; fi <= 3; fi++) {
      ASSERT_TRUE(write_one(a, fi)) << dev->errmsg;
      ASSERT_TRUE(write_one(b, fi)) << dev->errmsg;
    }
    // The ending job's last record waits in its block.
    DEV_RECORD* rec = new_record();
    rec->data = check_pool_memory_size(rec->data, 500);
    fill_pattern(rec->data, 500, 4);
    rec->data_len = 500;
    rec->FileIndex = 4;
    rec->Stream = STREAM_FILE_DATA;
    rec->VolSessionId = jb->VolSessionId;
    rec->VolSessionTime = 1;
    ASSERT_TRUE(write_record_to_block(b->block, rec));
    free_record(rec);

    bool ended_ok = false;
    if (!c.ends_during_change) {
      ended_ok = append_end_session_label(jb, b);
      for (int32_t fi = 4; fi < 40 && write_one(a, fi); fi++) {
      }
    } else {
      // The other job's change stops while it asks the Director for a volume.
      std::mutex m;
      std::condition_variable cv;
      bool in_change = false, go_on = false;
      env.director.on_find_next = [&] {
        std::unique_lock<std::mutex> lk(m);
        in_change = true;
        cv.notify_all();
        cv.wait(lk, [&] { return go_on; });
      };
      std::thread writer([&] {
        for (int32_t fi = 4; fi < 40; fi++) {
          if (!write_one(a, fi)) break;
          std::lock_guard<std::mutex> lk(m);
          if (in_change) break;
        }
      });
      {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return in_change; })) << "no volume change";
      }
      std::atomic<bool> ended{false};
      std::thread ender([&] {
        ended_ok = append_end_session_label(jb, b);
        ended = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(ended) << "the job ended without waiting for the volume change";
      {
        std::lock_guard<std::mutex> lk(m);
        go_on = true;
      }
      cv.notify_all();
      writer.join();
      ender.join();
    }
    if (c.ends_well) {
      EXPECT_TRUE(ended_ok);
      EXPECT_NE(JOBSTAT_ERROR, jb->JobStatus);
    } else {
      EXPECT_FALSE(ended_ok) << "the job ended well with its last records unwritten";
      EXPECT_EQ(JOBSTAT_ERROR, jb->JobStatus);
    }
    release_device(a);
    release_device(b);

    std::string errors;
    auto vols = read_back(&errors);
    EXPECT_EQ("", errors);
    for (const std::string& fault : check_jobmedia_ranges(rows(), vols)) ADD_FAILURE() << fault;
    int32_t last_index = 0;
    int end_labels = 0;
    for (auto& [name, list] : vols) {
      for (const VolumeBlock& blk : list) {
        if (blk.session != jb->VolSessionId) continue;
        last_index = std::max(last_index, blk.last_index);
        if (blk.session_label) end_labels++;
      }
    }
    uint32_t recorded = 0;
    for (auto& jm : env.director.jobmedia) {
      if (jm.JobId == jb->JobId) recorded = std::max(recorded, jm.LastIndex);
    }
    if (c.ends_well) {
      EXPECT_EQ(4, last_index) << "the job's last record is on no volume";
      EXPECT_EQ(1, end_labels) << "the job's end of session is on no volume";
      EXPECT_EQ(4u, recorded) << "the job's last records lie in no JobMedia range";
    }
    EXPECT_TRUE(messages.containing("NULL Volume name").empty());
    destroy_jcr(ja);
    destroy_jcr(jb);
  }
}

// A device being written keeps its volume in the in-use list whatever
// another reservation on it enters, and no second device gets that volume.
TEST_F(VolumeChangeTest, VolumeBeingWrittenStaysListedForItsDevice) {
  volumes(2, 0);
  SD_JCR* ja = make_jcr(111);
  DCR* a = start_job(ja);
  ASSERT_TRUE(acquire(a));
  ASSERT_TRUE(write_one(a, 1));
  IN_USE_VOLUME entry;
  ASSERT_TRUE(find_volume("Vol1", &entry));
  EXPECT_EQ(dev, entry.dev);

  // A second job's reservation on the same device enters the volume the
  // Director named for it, as reservation passes with an exact match do.
  SD_JCR* jb = make_jcr(112);
  DCR* b = new_dcr(jb, dev);
  EXPECT_TRUE(new_volume(b, "Vol1"));  // the device's own volume
  new_volume(b, "Vol2");
  ASSERT_TRUE(find_volume("Vol1", &entry));
  EXPECT_EQ(dev, entry.dev);

  DEVRES* res2 = env.add_file_device("File-2");
  res2->dev = init_dev(nullptr, res2);
  SD_JCR* jc = make_jcr(113);
  DCR* c = new_dcr(jc, res2->dev);
  bstrncpy(c->VolumeName, "Vol1", sizeof(c->VolumeName));
  EXPECT_TRUE(is_volume_in_use(c));
  EXPECT_FALSE(new_volume(c, "Vol1"));
  ASSERT_TRUE(find_volume("Vol1", &entry));
  EXPECT_EQ(dev, entry.dev);

  free_dcr(c);
  free_dcr(b);
  release_device(a);
  destroy_jcr(ja);
  destroy_jcr(jb);
  destroy_jcr(jc);
}

// A use command of a job that prefers mounted volumes, on a device another
// job writes: its passes enter whatever volume the Director names, and the
// volume being written stays listed, so a job on a second device never gets it.
TEST_F(VolumeChangeTest, ReservationOnADeviceBeingWrittenKeepsItsVolumeListed) {
  volumes(2, 0);
  env.director.appendable = {"Vol1"};
  SD_JCR* ja = make_jcr(141);
  DCR* a = start_job(ja);
  ASSERT_TRUE(acquire(a));
  ASSERT_TRUE(write_one(a, 1));

  env.director.appendable = {"Vol2", "Vol1"};
  SD_JCR* jb = make_jcr(142);
  set_job_prefer_mounted_vols(jb, true);
  DirPair pair;
  pair.send("use storage=Storage1 media_type=File pool_name=Full pool_type=Backup append=1 copy=0 stripe=0\n");
  pair.send("use device=File-1\n");
  pair.signal(NETSIG_EOD);
  pair.signal(NETSIG_EOD);
  jb->dir_bsock = pair.dir;
  ASSERT_GE(bnet_recv(pair.dir), 0);
  EXPECT_TRUE(use_cmd(jb));
  jb->dir_bsock = nullptr;
  EXPECT_EQ((std::vector<std::string>{"3000 OK use device device=File-1\n"}), pair.read_all(200));
  IN_USE_VOLUME entry;
  ASSERT_TRUE(find_volume("Vol1", &entry)) << "the volume being written left the list";
  EXPECT_EQ(dev, entry.dev);

  DEVRES* res2 = env.add_file_device("File-2");
  res2->dev = init_dev(nullptr, res2);
  env.director.appendable = {"Vol1", "Vol2"};
  SD_JCR* jc = make_jcr(143);
  DCR* c = new_dcr(jc, res2->dev);
  ASSERT_TRUE(devuse_dir_requests().dir_find_next_appendable_volume(c));
  EXPECT_STREQ("Vol2", c->VolumeName);

  free_dcr(c);
  if (jb->dcr) free_dcr(jb->dcr);
  release_device(a);
  destroy_jcr(ja);
  destroy_jcr(jb);
  destroy_jcr(jc);
}

// The daemon's start-up wiring leaves every layer's hooks in force: the
// in-use list's, mounting's and the Director requests'.
TEST(DaemonHooks, StartUpWiringKeepsEveryLayersHooks) {
  init_reservations_lock();
  reset_dev_callbacks();
  const DEV_CALLBACKS defaults = dev_callbacks();
  install_device_layer_hooks();
  const DEV_CALLBACKS& cb = dev_callbacks();
  EXPECT_NE(defaults.new_volume, cb.new_volume);
  EXPECT_NE(defaults.free_volume, cb.free_volume);
  EXPECT_NE(defaults.mount_next_write_volume, cb.mount_next_write_volume);
  EXPECT_NE(defaults.get_autochanger_loaded_slot, cb.get_autochanger_loaded_slot);
  EXPECT_NE(defaults.dir_create_jobmedia_record, cb.dir_create_jobmedia_record);
  EXPECT_NE(defaults.dir_update_volume_info, cb.dir_update_volume_info);
  EXPECT_NE(defaults.dir_get_volume_info, cb.dir_get_volume_info);

  // The hooks the device layer calls reach the in-use list.
  TempDir dir;
  TestDevRes res("File-9", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
  DEVICE* dev = init_dev(nullptr, &res.res);
  ASSERT_NE(nullptr, dev);
  DCR* dcr = make_dcr(dev, nullptr);
  cb.new_volume(dcr, "Read-1");
  IN_USE_VOLUME entry;
  ASSERT_TRUE(find_volume("Read-1", &entry));
  EXPECT_EQ(dev, entry.dev);
  bstrncpy(dev->vol_label.VolumeName, "Read-1", sizeof(dev->vol_label.VolumeName));
  cb.free_volume(dev);
  EXPECT_FALSE(find_volume("Read-1", nullptr));
  destroy_dcr(dcr);
  dev->term();
  free_volume_list();
  reset_dev_callbacks();
  term_reservations_lock();
}

// The Director refuses a catalog request as the volume fills: the job fails
// with the message, writes on no other volume, and the full volume keeps
// every block written on it.
TEST_F(VolumeChangeTest, RefusedCatalogRequestAtTheEndOfAVolumeFailsTheJob) {
  struct Case {
    const char* what;
    bool refuse_jobmedia, refuse_update;
    uint64_t max_file_size;
    const char* message;
  } cases[] = {
      {"JobMedia refused at the end of the volume", true, false, 0, "Could not create JobMedia record for Volume=\"Vol1\""},
      {"volume update refused at the end of the volume", false, true, 0, ""},
      {"JobMedia refused at the end of a file", true, false, 6000, "Could not create JobMedia record for Volume=\"Vol1\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (n++) make_device("File-" + std::to_string(n));
    env.director = FakeDirector{};
    env.director.install();
    free_volume_list();
    create_volume_list();
    volumes(2, c.max_file_size ? 0 : 12000);
    dev->max_file_size = c.max_file_size;
    JobMessages messages;
    SD_JCR* jcr = make_jcr(120 + n);
    messages.attach(jcr);
    DCR* dcr = start_job(jcr);
    ASSERT_TRUE(acquire(dcr));
    if (c.refuse_jobmedia) env.director.refuse_jobmedia_after = 0;
    int written = 0;
    while (written < 30 && write_one(dcr, written + 1)) {
      written++;
      if (c.refuse_update) env.director.refuse_updates = true;
    }
    EXPECT_LT(written, 30) << "the job went on";
    EXPECT_EQ(JOBSTAT_ERROR, jcr->JobStatus);
    if (c.message[0]) EXPECT_FALSE(messages.containing(c.message).empty());
    release_device(dcr);
    env.director.refuse_updates = false;
    EXPECT_EQ(-1, file_size(folder + "/Vol2")) << "the job wrote on another volume";
    if (c.refuse_jobmedia && !c.max_file_size) EXPECT_STREQ("Full", env.director.volumes["Vol1"].VolCatStatus);
    std::string error;
    std::vector<VolumeBlock> blocks = read_volume_blocks(folder, "Vol1", &error);
    EXPECT_EQ("", error);
    EXPECT_EQ((size_t)written + 1, blocks.size()) << "label and every block written";
    destroy_jcr(jcr);
  }
}

// A volume size limit below one block: the job fails saying so, not with
// the system's "no space" of a disk that has room, whether the limit keeps
// out the data block after the label or the label itself.
TEST_F(VolumeChangeTest, VolumeLimitBelowOneBlockIsNamedAsTheReason) {
  struct Case {
    const char* what;
    uint64_t max_bytes;
  } cases[] = {
      {"the label fits, a block does not", 1000},
      {"not even the label fits", 100},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (n++) make_device("File-" + std::to_string(n));
    env.director = FakeDirector{};
    env.director.install();
    free_volume_list();
    create_volume_list();
    volumes(3, c.max_bytes);
    JobMessages messages;
    SD_JCR* jcr = make_jcr(150 + n);
    messages.attach(jcr);
    DCR* dcr = start_job(jcr);
    if (acquire(dcr)) EXPECT_FALSE(write_one(dcr, 1, 2000));
    release_device(dcr);
    EXPECT_FALSE(messages.containing("is below one block").empty());
    EXPECT_TRUE(messages.containing(strerror(ENOSPC)).empty()) << messages.containing(strerror(ENOSPC))[0];
    destroy_jcr(jcr);
  }
}

// A volume folder that runs out of space: the torn block is cut off the
// full volume, and when not even a new volume can take a block the job
// fails with the system's reason instead of asking for more volumes.
TEST_F(VolumeChangeTest, FullVolumeFolderFailsTheJobAndLeavesNoTornBlock) {
  std::string mnt = env.dir.file("small");
  mkdir(mnt.c_str(), 0755);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  }
  res->archive_device = mnt.data();
  dev->term();
  res->dev = dev = init_dev(nullptr, res);
  folder = mnt;
  volumes(5, 0);
  JobMessages messages;
  SD_JCR* jcr = make_jcr(131);
  messages.attach(jcr);
  DCR* dcr = start_job(jcr);
  ASSERT_TRUE(acquire(dcr));
  int written = 0;
  while (written < 40 && write_one(dcr, written + 1, 7000)) written++;
  EXPECT_LT(written, 40);
  release_device(dcr);
  EXPECT_FALSE(messages.containing(strerror(ENOSPC)).empty());
  std::string errors;
  auto vols = read_back(&errors);
  EXPECT_EQ("", errors);
  EXPECT_LE(vols.size(), 2u) << "more volumes were tried";
  size_t blocks = 0;
  for (auto& [name, list] : vols) blocks += list.size();
  EXPECT_GE(blocks, (size_t)written);
  for (const std::string& fault : check_jobmedia_ranges(rows(), vols)) ADD_FAILURE() << fault;
  destroy_jcr(jcr);
  dev->term();
  res->dev = nullptr;
  umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
