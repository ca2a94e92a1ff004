// End-to-end restore: a tree backed up by the real daemons and the test File daemon, restored through the console, compared byte for byte with its modes and times.
#include <sys/stat.h>

#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class E2eRestore : public ConsoleE2e {
 protected:
  std::string resources() const {
    return "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n}\n";
  }
  // Every difference between the tree data/ and its copy below `where`:
  // contents, mode and modification time of each file of files_.
  std::string differences(const std::string& where) {
    std::string diff;
    for (auto& [name, data] : files_) {
      const std::string orig = dir_ + "/data/" + name, copy = where + orig;
      struct stat a {}, b {};
      if (stat(orig.c_str(), &a) != 0 || stat(copy.c_str(), &b) != 0) {
        diff += "missing: " + copy + "\n";
        continue;
      }
      if (read_file(copy) != data) diff += "contents differ: " + copy + "\n";
      if (a.st_mode != b.st_mode) diff += "mode differs: " + copy + "\n";
      if (a.st_mtime != b.st_mtime) diff += "mtime differs: " + copy + "\n";
    }
    return diff;
  }
};

TEST_F(E2eRestore, WholeJobRestoredBitExactWithModesAndTimes) {
  chmod((dir_ + "/data/name with blanks.txt").c_str(), 0640);
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (dir_ + "/data/big.bin").c_str(), times, 0);
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string backup = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(backup), "T") << read_file(w_ + "/dir.log");

  const std::string where = dir_ + "/restored";
  std::string out = console({"restore jobid=" + backup + " all done yes where=" + where});
  const std::string restore = queued_jobid(out);
  ASSERT_FALSE(restore.empty()) << out;
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  const std::string log = read_file(w_ + "/dir.log");
  EXPECT_EQ(job_status(restore), "T") << log << read_file(w_ + "/sd.out") << read_file(w_ + "/fd.log");
  EXPECT_EQ(differences(where), "") << log << read_file(w_ + "/fd.log");
}

}  // namespace
