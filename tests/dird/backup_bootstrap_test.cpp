// Tests of the WriteBootstrap writer: the bootstrap text and its delivery to files and programs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cats/cats_records.h"
#include "dird/bsr_writer.h"

namespace {

// Checks how bootstrap text is composed from a job's volume stretches and how it is delivered to a
// file or to a program's standard input. The formatting test works in memory, while the delivery
// tests share a fixture that provides a fresh temporary directory and an error buffer. They call
// write_bootstrap_text with a target, a replace flag and a text, then read files back, count
// directory entries and look at open_failed. A target starting with a bar is run as a command.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class BootstrapWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/bsr-writer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    errmsg_ = get_pool_memory(PM_MESSAGE);
  }
  void TearDown() override {
    free_pool_memory(errmsg_);
    std::filesystem::remove_all(dir_);
  }
  // Counts only the direct entries of the directory, which is enough to notice a temporary file
  // left beside the target.
  int entries() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, n++;
    return n;
  }
  std::string dir_;
  POOLMEM* errmsg_ = nullptr;
};

TEST(BootstrapText, CommentLineThenSevenLinesPerVolumeInOrder) {
  VOL_PARAMS v[2]{};
  strcpy(v[0].VolumeName, "Vol-0001");
  strcpy(v[0].MediaType, "File");
  v[0].FirstIndex = 1, v[0].LastIndex = 40, v[0].StartFile = 0, v[0].EndFile = 1, v[0].StartBlock = 218,
  v[0].EndBlock = 4095;
  strcpy(v[1].VolumeName, "Vol 0002");
  strcpy(v[1].MediaType, "File");
  // FileIndex 40 ends the first stretch and also starts this one, as when one file continues on
  // the next volume; both ranges must keep it.
  v[1].FirstIndex = 40, v[1].LastIndex = 52, v[1].StartFile = 0, v[1].EndFile = 0, v[1].StartBlock = 0,
  v[1].EndBlock = 77;
  // The since text is joined directly to the level, so it brings its own leading comma and blank.
  BSR_JOB_INFO info{"21-Dec-2026 21:00:00", "Nightly.2026-12-21_21.00.00_04", "Incremental",
                    ", since=2026-12-20 21:00:00", 3, 1766340000u};
  POOLMEM* out = get_pool_memory(PM_MESSAGE);
  out[0] = 0;
  format_bootstrap(out, info, v, 2);
  EXPECT_STREQ(out,
               "# 21-Dec-2026 21:00:00 - Nightly.2026-12-21_21.00.00_04 - Incremental, since=2026-12-20 21:00:00\n"
               "Volume=\"Vol-0001\"\nMediaType=\"File\"\nVolSessionId=3\nVolSessionTime=1766340000\n"
               "VolFile=0-1\nVolBlock=218-4095\nFileIndex=1-40\n"
               "Volume=\"Vol 0002\"\nMediaType=\"File\"\nVolSessionId=3\nVolSessionTime=1766340000\n"
               "VolFile=0-0\nVolBlock=0-77\nFileIndex=40-52\n");
  out[0] = 0;
  // With no volumes the comment line is still written, and nothing follows it.
  format_bootstrap(out, info, v, 0);
  EXPECT_STREQ(out,
               "# 21-Dec-2026 21:00:00 - Nightly.2026-12-21_21.00.00_04 - Incremental, since=2026-12-20 21:00:00\n");
  free_pool_memory(out);
}

TEST_F(BootstrapWriter, FullReplacesWholeAndOtherLevelsAppend) {
  std::string path = dir_ + "/client.bsr";
  // Starts true, so the EXPECT_FALSE below can hold only if a call has cleared it.
  bool open_failed = true;
  ASSERT_TRUE(write_bootstrap_text(path.c_str(), false, "incr 1\n", errmsg_, &open_failed)) << errmsg_;
  ASSERT_TRUE(write_bootstrap_text(path.c_str(), false, "incr 2\n", errmsg_, &open_failed)) << errmsg_;
  EXPECT_EQ(read_file(path), "incr 1\nincr 2\n");
  ASSERT_TRUE(write_bootstrap_text(path.c_str(), true, "full\n", errmsg_, &open_failed)) << errmsg_;
  EXPECT_FALSE(open_failed);
  EXPECT_EQ(read_file(path), "full\n");
  ASSERT_TRUE(write_bootstrap_text(path.c_str(), false, "incr 3\n", errmsg_, &open_failed));
  EXPECT_EQ(read_file(path), "full\nincr 3\n");
  EXPECT_EQ(entries(), 1) << "no temporary file is left";
}

TEST_F(BootstrapWriter, FailuresLeaveTheLastGoodFileAndNoTemporaryFile) {
  struct Case {
    std::string where;
    bool replace;
    bool open_failed;
  };
  // A directory cannot be renamed over: the temporary file is written, the
  // rename fails, and what was there stays.
  std::string taken = dir_ + "/taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  const Case cases[] = {
      {dir_ + "/no/such/dir/x.bsr", true, true},
      {dir_ + "/no/such/dir/x.bsr", false, true},
      {taken, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Starts as the opposite of the expected value, so a call that fails without setting it is
    // noticed.
    bool open_failed = !c.open_failed;
    EXPECT_FALSE(write_bootstrap_text(c.where.c_str(), c.replace, "text\n", errmsg_, &open_failed));
    EXPECT_EQ(open_failed, c.open_failed);
    EXPECT_NE(errmsg_[0], 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  // The one entry is the directory "taken" itself; a leftover temporary file would make it two.
  EXPECT_EQ(entries(), 1);
}

TEST_F(BootstrapWriter, AProgramGetsTheTextOnItsInputAndItsExitStatusCounts) {
  std::string out = dir_ + "/from-program";
  // The shell takes the first word after the command string as $0, so the output path reaches cat
  // without being built into the script.
  std::string ok_cmd = "|sh -c 'cat > \"$0\"' " + out;
  bool open_failed = true;
  ASSERT_TRUE(write_bootstrap_text(ok_cmd.c_str(), true, "line one\nline two\n", errmsg_, &open_failed)) << errmsg_;
  EXPECT_EQ(read_file(out), "line one\nline two\n");

  // The program reads all its input before it exits, so the write itself succeeds and status 3 is
  // the reason for the failure. It did start, hence open_failed is false, and the status must
  // appear in the message.
  EXPECT_FALSE(write_bootstrap_text("|sh -c 'cat >/dev/null; exit 3'", false, "x\n", errmsg_, &open_failed));
  EXPECT_FALSE(open_failed);
  EXPECT_NE(std::string(errmsg_).find("3"), std::string::npos) << errmsg_;

  // A program that cannot be started counts as a failed open, unlike one that runs and then fails.
  EXPECT_FALSE(write_bootstrap_text("|/no/such/program", false, "x\n", errmsg_, &open_failed));
  EXPECT_TRUE(open_failed);
}

}  // namespace
