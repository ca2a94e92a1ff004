// The device commands against the real wyvorn-sd: one Director session
// labels a file volume, asks for it again under every command, and is
// refused an illegal name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "tests/e2e_process.h"
#include "tests/stored/sd_peer.h"

namespace {

// Starts the built wyvorn-sd as a child process on a free port and speaks to it as a Director over
// a real connection. SetUp writes the configuration, spawns the daemon and waits until the port
// accepts; TearDown stops it and searches its output for sanitizer reports. command() sends one
// line and reads to the end of data, which keeps the session in step for the next line. The
// commands build on each other, since the first label makes the volume that the later ones meet.
class DeviceCmdsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a literal.
    char tmpl[] = "/tmp/wyvorn-sddev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mkdir((dir_ + "/volumes").c_str(), 0700);
    port_ = e2e::free_port();
    e2e::write_file(dir_ + "/sd.conf", e2e::storage_daemon_conf("e2e-sd", port_, dir_, "e2e-dir", "sd-pw-71",
                                                                dir_ + "/volumes"));
    pid_ = e2e::spawn({std::string(WYVORN_BINARY_DIR) + "/stored/wyvorn-sd", "-f", "-c", dir_ + "/sd.conf"},
                      dir_ + "/sd.out");
    // Polls for at most 250 times 20 ms, five seconds. A daemon that never listens fails the
    // assertion below, which prints its output.
    for (int i = 0; i < 250 && !e2e::port_accepts(port_); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(e2e::port_accepts(port_)) << e2e::read_file(dir_ + "/sd.out");
  }
  void TearDown() override {
    // The daemon is stopped before its output is read, because a leak report is written only as
    // the process ends.
    e2e::stop_child(pid_);
    const std::string out = e2e::read_file(dir_ + "/sd.out");
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(out.find(mark), std::string::npos) << out;
    }
    // After a failure the directory is kept, with the configuration, output and volumes, for a
    // look at what happened.
    if (!HasFailure()) (void)system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Sends a command and reads its replies up to the end of data; the
  // session's job messages ("Jmsg" lines) are left out.
  std::vector<std::string> command(BSOCK* dir, const std::string& line) {
    send_text(dir, line);
    std::vector<std::string> out;
    // "<signal -1>" is the end of data. A closed connection or another signal is kept as the last
    // entry, so a broken session shows up as an unexpected reply instead of an endless read.
    for (std::string s = recv_text(dir); s != "<signal -1>"; s = recv_text(dir)) {
      if (s == "<closed>" || s.rfind("<signal", 0) == 0) {
        out.push_back(s);
        break;
      }
      if (s.rfind("Jmsg ", 0) != 0) out.push_back(s);
    }
    return out;
  }
  bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(DeviceCmdsE2e, LabelAndTheOtherDeviceCommandsOnAFileDevice) {
  BSOCK* dir = sd_connect(port_);
  ASSERT_NE(dir, nullptr);
  std::string reply;
  ASSERT_TRUE(director_hello(dir, "e2e-dir", password_digest("sd-pw-71").c_str(), &reply)) << reply;
  const std::string pn = "\"FileStorage\" (" + dir_ + "/volumes)";
  auto label = command(dir, "label FileStorage VolumeName=E2e-0001 PoolName=Full MediaType=File Slot=0 drive=0");
  ASSERT_EQ(1u, label.size());
  EXPECT_EQ(0u, label[0].find("3000 OK label. VolBytes=")) << label[0];
  EXPECT_NE(std::string::npos, label[0].find(" DVD=0 Volume=\"E2e-0001\" Device=" + pn + "\n")) << label[0];
  EXPECT_TRUE(exists(dir_ + "/volumes/E2e-0001"));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"label FileStorage VolumeName=E2e-0001 PoolName=Full MediaType=File Slot=0 drive=0",
       "3920 Cannot label Volume because it is already labeled: \"E2e-0001\"\n"},
      {"label FileStorage VolumeName=../E2e-0002 PoolName=Full MediaType=File Slot=0 drive=0",
       "3912 Failed to label Volume: ERR=Illegal Volume name \"../E2e-0002\".\n"},
      {"mount FileStorage drive=0", "3906 File device " + pn + " is always mounted.\n"},
      {"unmount FileStorage drive=0", "3901 Device " + pn + " is already unmounted.\n"},
      {"release FileStorage drive=0", "3921 Device " + pn + " already released.\n"},
      {"autochanger list FileStorage", "3995 Device " + pn + " is not an autochanger.\n"},
      {"mount Missing drive=0", "3999 Device \"Missing\" not found or could not be opened.\n"},
  };
  // The whole list is compared, so a second reply line to a command would fail as well.
  for (auto& [line, want] : rows) EXPECT_EQ((std::vector<std::string>{want}), command(dir, line)) << line;
  // From the volumes directory, "../E2e-0002" would land one level up, so that is where the stray
  // file is looked for.
  EXPECT_FALSE(exists(dir_ + "/E2e-0002"));
  // Relabelled under a new name, the volume's new label reads back.
  auto relabel = command(
      dir, "relabel FileStorage OldName=E2e-0001 NewName=E2e-0003 PoolName=Full MediaType=File Slot=0 drive=0");
  ASSERT_EQ(1u, relabel.size());
  EXPECT_EQ(0u, relabel[0].find("3000 OK label. ")) << relabel[0];
  EXPECT_EQ((std::vector<std::string>{"3920 Cannot label Volume because it is already labeled: \"E2e-0003\"\n"}),
            command(dir, "label FileStorage VolumeName=E2e-0003 PoolName=Full MediaType=File Slot=0 drive=0"));
  // The session is still open after every reply.
  send_text(dir, "bogus\n");
  EXPECT_EQ("3900 Invalid command\n", recv_text(dir));
  bnet_close(dir);
}

}  // namespace
