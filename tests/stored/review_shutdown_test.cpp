// Shut-down of the wyvorn-sd program while its device initialisation is still busy with a device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/bsock.h"
#include "tests/stored/sd_peer.h"

namespace {

// The tape drive of the configuration is a fifo without a writer: opening
// it at start-up blocks, so the device initialisation holds the resources
// for as long as the test wants.
TEST(ReviewShutdownTest, TerminationSignalDuringDeviceInitialisationEndsTheDaemon) {
  char tmpl[] = "/tmp/sd-review-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string drive = dir + "/drive";
  ASSERT_EQ(mkfifo(drive.c_str(), 0600), 0);
  int port = free_port();
  std::string cf = dir + "/wyvorn-sd.conf";
  std::ofstream(cf) << "Storage {\n  Name = review-sd\n  WorkingDirectory = \"" << dir
                    << "\"\n  Pid Directory = \"" << dir << "\"\n  SDAddress = 127.0.0.1\n"
                    << "  SDPort = " << port << "\n}\n"
                    << "Director {\n  Name = d\n  Password = \"p\"\n}\n"
                    << "Device {\n  Name = Drive\n  Media Type = LTO\n  Device Type = Tape\n"
                    << "  Archive Device = " << drive << "\n  AlwaysOpen = yes\n"
                    << "  AutomaticMount = yes\n}\n"
                    << "Messages {\n  Name = Standard\n  stdout = all\n}\n";
  std::string log = dir + "/out.txt";
  std::string bin = std::string(WYVORN_BINARY_DIR) + "/stored/wyvorn-sd";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    execl(bin.c_str(), bin.c_str(), "-f", "-c", cf.c_str(), (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool listening = false;
  // Generous limits: under a loaded sanitizer run the start alone can take seconds.
  for (int i = 0; i < 400 && !listening; i++) {
    BSOCK* probe = sd_connect(port);
    listening = probe != nullptr;
    if (probe) bnet_close(probe);
    if (!listening) usleep(50000);
  }
  EXPECT_TRUE(listening);
  usleep(200000);
  kill(pid, SIGTERM);

  // The daemon ends at once with the signal's number: no job is left to
  // wait for, and it neither hangs on the busy device nor frees it under
  // the initialisation.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 15 * 20 && !ended; i++) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(50000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ended) << out;
  EXPECT_TRUE(WIFEXITED(status)) << out;
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), SIGTERM) << out;
  }
  EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
