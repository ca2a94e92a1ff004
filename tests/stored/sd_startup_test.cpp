// Start-up of the wyvorn-sd program: options, configuration checks, -t.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the wyvorn-sd program through the shell and judges it by its exit code, its output and the
// files it leaves behind. write_conf joins the text pieces below into a configuration and puts the
// test's temporary folder in place of each "@", and run starts the program and collects its output
// in that same folder, which TearDown removes.
const char kStorage[] =
    "Storage {\n  Name = start-sd\n  WorkingDirectory = \"@\"\n  Pid Directory = \"@\"\n}\n";
const char kDirector[] = "Director {\n  Name = d\n  Password = \"p\"\n}\n";
const char kDevice[] =
    "Device {\n  Name = FileStorage\n  Media Type = File\n  Device Type = File\n"
    "  Archive Device = @\n}\n";
const char kMessages[] = "Messages {\n  Name = Standard\n  stdout = all\n}\n";

class SdStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sd-start-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string write_conf(const std::vector<const char*>& parts) {
    std::string text;
    for (const char* p : parts) text += p;
    // The search starts from the beginning after each replacement, which ends because the folder's
    // path contains no "@" itself.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) {
      text.replace(at, 1, dir_);
    }
    // The path is the same for each call, so a new configuration overwrites the one before; a test
    // has to finish its runs with one before writing the next.
    std::string path = dir_ + "/wyvorn-sd.conf";
    std::ofstream(path) << text;
    return path;
  }
  // Runs the program (killed after 20 seconds); its exit code, with both
  // outputs in *out.
  int run(const std::string& args, std::string* out) {
    std::string log = dir_ + "/out.txt";
    // Standard error is redirected after standard output and so lands in the same file.
    std::string cmd = "timeout 20 " + std::string(WYVORN_BINARY_DIR) + "/stored/wyvorn-sd " + args + " >'" + log +
                      "' 2>&1";
    int status = system(cmd.c_str());
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool state_files_exist() {
    // The digits in the pattern keep wyvorn-sd.conf from matching. The pipeline's status is that
    // of grep, 0 when a name matched.
    std::string cmd = "ls '" + dir_ + "' | grep -Eq 'wyvorn-sd\\.[0-9]+\\.(state|pid)'";
    return system(cmd.c_str()) == 0;
  }
  std::string dir_;
};

TEST_F(SdStartupTest, OptionsAndConfigurationChecks) {
  std::string out;
  EXPECT_EQ(run("-f one.conf two.conf", &out), 1);
  EXPECT_NE(out.find("Version: 2.0.3 (06 March 2007)\n\nUsage: stored [options] [-c config_file] "
                     "[config_file]\n        -c <file>   use <file> as configuration file\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(run("-x", &out), 1);

  // The Director piece is left out, and the specific message about it has to come before the
  // general one.
  std::string bad = write_conf({kStorage, kDevice, kMessages});
  EXPECT_NE(run("-t -c " + bad, &out), 0);
  size_t missing = out.find("No Director resource defined in " + bad + ". Cannot continue.");
  size_t correct = out.find("Please correct configuration file: " + bad);
  EXPECT_NE(missing, std::string::npos) << out;
  EXPECT_NE(correct, std::string::npos) << out;
  EXPECT_LT(missing, correct);

  // -t with a good configuration: code 0, no state or pid file written.
  std::string good = write_conf({kStorage, kDirector, kDevice, kMessages});
  EXPECT_EQ(run("-t -c " + good, &out), 0) << out;
  EXPECT_FALSE(state_files_exist());
}

// A Working Directory that is not there is refused by -t as by a real start,
// before anything is done.
TEST_F(SdStartupTest, MissingWorkingDirectoryRefused) {
  // The Pid Directory does exist, so the Working Directory is the fault that gets reported.
  const std::string conf = write_conf({"Storage {\n  Name = start-sd\n  WorkingDirectory = \"@/gone\"\n"
                                       "  Pid Directory = \"@\"\n  SDPort = 1\n}\n",
                                       kDirector, kDevice, kMessages});
  // A daemon that did start would be stopped by timeout, again with a non-zero code, so it is the
  // messages that prove the refusal.
  for (const char* how : {"-t -c ", "-f -c "}) {
    SCOPED_TRACE(how);
    std::string out;
    EXPECT_NE(run(how + conf, &out), 0) << out;
    EXPECT_NE(out.find("Working Directory \"" + dir_ + "/gone\" of Storage \"start-sd\" is not an existing directory."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Please correct configuration file: " + conf), std::string::npos) << out;
    EXPECT_FALSE(state_files_exist());
  }
}

}  // namespace
