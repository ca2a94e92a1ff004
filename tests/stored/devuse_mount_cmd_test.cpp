// Mount and unmount commands: code expansion, the retry, and the look at
// the mount point when the program fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "stored/mount_cmd.h"
#include "tests/stored/devuse_fixture.h"

namespace {

struct MountCmd : ::testing::Test {
  DevUseEnv env;
  DEVRES* res = nullptr;
  DEVICE* dev = nullptr;
  std::string mount_point, log, mount_cmd, unmount_cmd;
  void SetUp() override {
    res = env.add_file_device("Removable", "File", CAP_REQMOUNT | CAP_REM | CAP_LABEL);
    mount_point = env.dir.file("mnt");
    log = env.dir.file("mount.log");
    mkdir(mount_point.c_str(), 0755);
    res->mount_point = mount_point.data();
    res->dev = dev = init_dev(nullptr, res);
    ASSERT_NE(nullptr, dev);
  }
  // Commands that log their word and the mount point, then exit with `code`.
  void set_commands(int mount_code, int unmount_code, const char* mount_says = "") {
    mount_cmd = "/bin/sh -c 'echo mount $0 >> " + log + "; echo \"" + mount_says + "\"; exit " +
                std::to_string(mount_code) + "' %m";
    unmount_cmd = "/bin/sh -c 'echo unmount $0 >> " + log + "; exit " + std::to_string(unmount_code) + "' %m";
    res->mount_command = mount_cmd.data();
    res->unmount_command = unmount_cmd.data();
  }
  std::string read_log() {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MountCmd, CodesExpand) {
  dev->part = 3;
  struct {
    uint32_t parts;
    bool truncating, blank;
    const char* want;
  } rows[] = {{0, false, false, "1"}, {0, true, false, "2"}, {0, false, true, "2"}, {2, true, true, "0"}};
  POOLMEM* out = get_pool_memory(PM_FNAME);
  for (auto& row : rows) {
    dev->num_dvd_parts = row.parts;
    dev->truncating = row.truncating;
    dev->blank_dvd = row.blank;
    edit_mount_codes(dev, out, "%e");
    EXPECT_STREQ(row.want, out);
  }
  edit_mount_codes(dev, out, "%a|%m|%n|%%|%x|%");
  EXPECT_EQ(std::string(dev->dev_name) + "|" + mount_point + "|3|%|%x|%", out);
  free_pool_memory(out);
}

TEST_F(MountCmd, MountAndUnmountFollowTheState) {
  set_commands(0, 0);
  EXPECT_TRUE(mount_dev(dev, 0));
  EXPECT_TRUE(dev->is_mounted());
  EXPECT_TRUE(mount_dev(dev, 0));  // already mounted: nothing runs
  EXPECT_TRUE(unmount_dev(dev, 0));
  EXPECT_FALSE(dev->is_mounted());
  EXPECT_EQ("mount " + mount_point + "\nunmount " + mount_point + "\n", read_log());
  // A device that needs no mounting runs nothing.
  dev->clear_cap(CAP_REQMOUNT);
  EXPECT_TRUE(mount_dev(dev, 1));
  EXPECT_EQ("mount " + mount_point + "\nunmount " + mount_point + "\n", read_log());
}

TEST_F(MountCmd, FailingProgramsAndTheMountPoint) {
  // "already mounted" output counts as success.
  set_commands(1, 0, "/dev/sr0 is already mounted on /mnt");
  EXPECT_TRUE(do_mount(dev, 1, 0));
  dev->clear_state(ST_MOUNTED);

  // Failing without retry: an empty mount point means failure, EIO.
  set_commands(1, 1);
  EXPECT_FALSE(do_mount(dev, 1, 0));
  EXPECT_EQ(EIO, dev->dev_errno);
  EXPECT_NE(std::string::npos, std::string(dev->errmsg).find("cannot be mounted"));

  // With an entry in the mount point the medium is evidently mounted; an
  // unmount in the same state fails and leaves it mounted.
  std::ofstream(mount_point + "/.keep") << "";
  EXPECT_FALSE(do_mount(dev, 1, 0));
  std::ofstream(mount_point + "/Vol1") << "x";
  EXPECT_TRUE(do_mount(dev, 1, 0));
  EXPECT_TRUE(dev->is_mounted());
  EXPECT_FALSE(do_mount(dev, 0, 0));
  EXPECT_TRUE(dev->is_mounted());
  EXPECT_NE(std::string::npos, std::string(dev->errmsg).find("cannot be unmounted"));
}

TEST_F(MountCmd, RetryUnmountsWaitsAndTriesAgain) {
  set_commands(1, 0);
  unlink(log.c_str());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(do_mount(dev, 1, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ("mount " + mount_point + "\nunmount " + mount_point + "\nmount " + mount_point + "\n", read_log());
  unlink(log.c_str());
  EXPECT_FALSE(do_mount(dev, 1, 0));
  EXPECT_EQ("mount " + mount_point + "\n", read_log());
}

}  // namespace
