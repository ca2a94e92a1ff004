// Autochanger: command codes, the loaded slot, loading a wanted slot (also
// out of a sibling drive), a misbehaving changer, and the Director's requests.
#include <gtest/gtest.h>

#include "lib/jcr.h"
#include "stored/acquire.h"
#include "stored/autochanger.h"
#include "stored/wait.h"

#include <thread>
#include <unistd.h>
#include "tests/stored/devuse_fixture.h"

namespace {

// Runs the autochanger code against a changer script whose whole world is a folder of state files.
// Tests seed drive contents and faults with put_state, call the code through a DCR, then compare
// the script's log, which shows the commands run and their order. The result also lives in each
// device's loaded_slot, where -1 means unknown and 0 means known to be empty. SetUp registers both
// drives and the changer before init_autochangers, and creates the devices and the job after it.
struct ChangerTest : ::testing::Test {
  DevUseEnv env;
  DEVRES* d0 = nullptr;
  DEVRES* d1 = nullptr;
  SD_JCR* jcr = nullptr;
  void SetUp() override {
    d0 = env.add_file_device("Drive-0");
    d1 = env.add_file_device("Drive-1");
    env.add_changer("Changer", {d0, d1});
    ASSERT_TRUE(init_autochangers());
    d0->dev = init_dev(nullptr, d0);
    d1->dev = init_dev(nullptr, d1);
    ASSERT_TRUE(d0->dev && d1->dev);
    jcr = make_jcr(11);
    // The "slots=6" answer and the eight entries expected from "list" in DirectorRequests depend
    // on this count.
    for (int s = 1; s <= 6; s++) env.put_state("slot" + std::to_string(s), "Vol" + std::to_string(s));
  }
  void TearDown() override { destroy_jcr(jcr); }
  // Slot 0 stands for a volume outside the changer, so InChanger turns false. The caller frees the
  // DCR.
  DCR* dcr_on(DEVRES* d, int slot) {
    DCR* dcr = new_dcr(jcr, d->dev);
    dcr->VolCatInfo.Slot = slot;
    dcr->VolCatInfo.InChanger = slot > 0;
    snprintf(dcr->VolumeName, sizeof(dcr->VolumeName), "Vol%d", slot);
    return dcr;
  }
};

TEST(ChangerCodes, EveryCodeExpandsInPlace) {
  DevUseEnv env;
  DEVRES* d = env.add_file_device("Drive-0");
  d->dev = init_dev(nullptr, d);
  SD_JCR* jcr = make_jcr(3);
  DCR* dcr = new_dcr(jcr, d->dev);
  dcr->VolCatInfo.Slot = 7;
  bstrncpy(dcr->VolumeName, "Vol 7", sizeof(dcr->VolumeName));
  // Slot 7 gives 7 for %S but 6 for %s, which counts from zero. An unknown code such as %x and a
  // lone % at the end pass through unchanged, and a null command prints as *None*.
  struct {
    const char* tmpl;
    const char* cmd;
    std::string want;
  } rows[] = {
      {"%a %S %s %o %v %j %x", "load",
       std::string(d->dev->dev_name) + " 7 6 load Vol 7 " + jcr->Job + " %x"},
      {"%c|%d|%f|100%%|%", "", "*None*|0|client-fd|100%|%"},
      {"%o", nullptr, "*None*"},
  };
  POOLMEM* out = get_pool_memory(PM_MESSAGE);
  for (auto& row : rows) {
    edit_device_codes(dcr, out, row.tmpl, row.cmd);
    EXPECT_EQ(row.want, out) << row.tmpl;
  }
  // The program words keep a value with blanks inside its own word.
  std::vector<std::string> argv;
  // The quotes group the blank-holding name into one word and are themselves dropped from argv.
  ASSERT_TRUE(build_device_command(dcr, "changer %o '%v' %S", "load", argv, out));
  EXPECT_EQ((std::vector<std::string>{"changer", "load", "Vol 7", "7"}), argv);
  free_pool_memory(out);
  free_dcr(dcr);
  destroy_jcr(jcr);
}

TEST_F(ChangerTest, LoadedSlotIsAskedOnceAndEmptyDriveGivesZero) {
  DCR* dcr = dcr_on(d0, 3);
  EXPECT_EQ(0, get_autochanger_loaded_slot(dcr));
  // An empty drive is reported as 0 but not cached: loaded_slot stays -1, so the next call asks
  // the changer again and sees the 4 written below.
  EXPECT_EQ(-1, d0->dev->loaded_slot);
  env.put_state("drive0", "4");
  EXPECT_EQ(4, get_autochanger_loaded_slot(dcr));
  env.put_state("drive0", "5");  // cached: not asked again
  EXPECT_EQ(4, get_autochanger_loaded_slot(dcr));
  free_dcr(dcr);
}

TEST_F(ChangerTest, WantedSlotReplacesTheLoadedOne) {
  env.put_state("drive0", "5");
  DCR* dcr = dcr_on(d0, 3);
  EXPECT_EQ(1, autoload_device(dcr, 0, nullptr));
  EXPECT_EQ("unload 5 drive 0\nload 3 drive 0\n", env.read_state("log"));
  EXPECT_EQ(3, d0->dev->loaded_slot);
  // Already loaded: no command runs.
  EXPECT_EQ(1, autoload_device(dcr, 0, nullptr));
  // The log accumulates, so a needless second load would show up here as a third line.
  EXPECT_EQ("unload 5 drive 0\nload 3 drive 0\n", env.read_state("log"));
  free_dcr(dcr);
}

TEST_F(ChangerTest, SlotInAnIdleSiblingDriveIsFreedFirst) {
  env.put_state("drive1", "3");
  DCR* other = dcr_on(d1, 3);
  // Asking through drive 1 records slot 3 in its loaded_slot before drive 0 wants the same slot.
  ASSERT_EQ(3, get_autochanger_loaded_slot(other));
  free_dcr(other);
  DCR* dcr = dcr_on(d0, 3);
  EXPECT_EQ(1, autoload_device(dcr, 0, nullptr));
  EXPECT_EQ("unload 3 drive 1\nload 3 drive 0\n", env.read_state("log"));
  // After the unload the sibling is known to be empty, hence 0 and not -1.
  EXPECT_EQ(0, d1->dev->loaded_slot);
  free_dcr(dcr);
}

TEST_F(ChangerTest, SlotInABusySiblingDriveIsNotTaken) {
  env.put_state("drive1", "3");
  DCR* other = dcr_on(d1, 3);
  ASSERT_EQ(3, get_autochanger_loaded_slot(other));
  d1->dev->num_writers = 1;  // writing: its volume must stay
  DCR* dcr = dcr_on(d0, 3);
  // Sends three wake-ups 50 ms apart while the load is attempted. num_writers is still 1 at each,
  // so a waiter that looks again finds the drive just as busy.
  std::thread releaser([&] {
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      wake_device_release_waiters();
    }
  });
  EXPECT_EQ(-1, autoload_device(dcr, 0, nullptr));
  releaser.join();
  EXPECT_EQ("", env.read_state("log"));
  EXPECT_EQ(3, d1->dev->loaded_slot);
  // The count was set by hand with no real writer behind it, so it is put back before the DCRs and
  // the device are torn down.
  d1->dev->num_writers = 0;
  free_dcr(dcr);
  free_dcr(other);
}

TEST_F(ChangerTest, MisbehavingChangerLeavesSlotUnknownAndNothingBlocked) {
  struct {
    const char* fault;
    const char* text;
  } rows[] = {{"fail_loaded", ""}, {"garbage_loaded", ""}, {"delay_loaded", "30"}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.fault);
    env.put_state(row.fault, row.text);
    // Cut from the fixture's 5 so that the delayed answer is given up well inside the five-second
    // bound below.
    d0->max_changer_wait = 1;
    DCR* dcr = dcr_on(d0, 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, get_autochanger_loaded_slot(dcr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(-1, d0->dev->loaded_slot);
    // Removes the fault before drive 1 asks, and keeps it out of the next row.
    unlink((env.state_dir() + "/" + row.fault).c_str());
    // The changer lock was given back: the other drive can ask.
    DCR* other = dcr_on(d1, 2);
    EXPECT_EQ(0, get_autochanger_loaded_slot(other));
    free_dcr(other);
    free_dcr(dcr);
  }
  // A failing load: -1 and the slot unknown.
  env.put_state("fail_load", "");
  DCR* dcr = dcr_on(d0, 3);
  EXPECT_EQ(-1, autoload_device(dcr, 0, nullptr));
  EXPECT_EQ(-1, d0->dev->loaded_slot);
  free_dcr(dcr);
}

TEST_F(ChangerTest, DirectorRequests) {
  DirPair pair;
  DCR* dcr = dcr_on(d0, 0);
  EXPECT_TRUE(autochanger_cmd(dcr, pair.dir, "drives"));
  EXPECT_EQ((std::vector<std::string>{"drives=2\n"}), pair.read_all(200));
  EXPECT_TRUE(autochanger_cmd(dcr, pair.dir, "slots"));
  EXPECT_EQ((std::vector<std::string>{"3306 Issuing autochanger \"slots\" command.\n", "slots=6\n", "<sig -1>"}),
            pair.read_all(500));
  EXPECT_TRUE(autochanger_cmd(dcr, pair.dir, "list"));
  auto lines = pair.read_all(500);
  // One heading, six slots and the closing signal make eight entries.
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ("1:Vol1\n", lines[1]);
  EXPECT_EQ("<sig -1>", lines[7]);
  env.put_state("fail_list", "");
  EXPECT_TRUE(autochanger_cmd(dcr, pair.dir, "list"));
  lines = pair.read_all(500);
  ASSERT_GE(lines.size(), 3u);
  // The request still returns true when the script fails; the error text arrives as the last entry
  // but one.
  EXPECT_EQ(0u, lines[lines.size() - 2].find("Autochanger error: ERR="));
  free_dcr(dcr);

  // A drive outside any changer.
  DEVRES* plain = env.add_file_device("Plain");
  plain->dev = init_dev(nullptr, plain);
  DCR* pdcr = new_dcr(jcr, plain->dev);
  // Even without a changer the count is answered, as one drive, before the refusal.
  EXPECT_FALSE(autochanger_cmd(pdcr, pair.dir, "drives"));
  lines = pair.read_all(200);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("drives=1\n", lines[0]);
  EXPECT_EQ(0u, lines[1].find("3993 Device "));
  free_dcr(pdcr);
}

TEST(ChangerSetup, MembersWithoutCommandStopStartUp) {
  DevUseEnv env;
  DEVRES* d = env.add_file_device("Drive-0");
  AUTOCHANGER_RES* c = env.add_changer("Changer", {d});
  // The fixture's string list still owns the command text, so clearing the pointer loses nothing.
  c->changer_command = nullptr;
  EXPECT_FALSE(init_autochangers());
  EXPECT_STREQ("/dev/null", d->changer_device);
}

}  // namespace
