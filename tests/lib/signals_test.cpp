// Tests of the signal set: terminate on the sigwait thread, forwarding, and survival of daemon_start.
#include "lib/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "lib/bsys.h"
#include "lib/daemon.h"

namespace {

std::atomic<int> g_sig{0};
std::atomic<bool> g_on_other_thread{false};
pthread_t g_main;

void record_terminate(int sig) {
  g_on_other_thread = !pthread_equal(pthread_self(), g_main);
  g_sig = sig;
}

bool wait_for_signal(int ms) {
  for (int waited = 0; waited < ms && g_sig == 0; waited += 5) bmicrosleep(0, 5000);
  return g_sig != 0;
}

TEST(Signals, TerminateRunsOnSignalThread) {
  g_main = pthread_self();
  ASSERT_TRUE(init_signals(record_terminate));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_sig = 0;
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(wait_for_signal(2000)) << sig;
    EXPECT_EQ(g_sig.load(), sig);
    EXPECT_EQ(last_signal_received(), sig);
    EXPECT_TRUE(g_on_other_thread.load());
  }
  // A write to a pipe without reader fails instead of killing the daemon.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

// A thread that does not block the set gets the signal in the handler, which
// only records it and passes it on.
TEST(Signals, SignalReachingUnblockedThreadIsForwarded) {
  g_main = pthread_self();
  ASSERT_TRUE(init_signals(record_terminate));
  std::atomic<bool> ready{false}, done{false};
  std::thread open_thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ready = true;
    while (!done) bmicrosleep(0, 1000);
  });
  while (!ready) bmicrosleep(0, 1000);
  g_sig = 0;
  ASSERT_EQ(pthread_kill(open_thread.native_handle(), SIGTERM), 0);
  EXPECT_TRUE(wait_for_signal(2000));
  EXPECT_EQ(g_sig.load(), SIGTERM);
  EXPECT_TRUE(g_on_other_thread.load());
  done = true;
  open_thread.join();
}

TEST(Signals, InterruptThreadBreaksBlockedRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> started{false};
  std::atomic<int> result{1}, err{0};
  std::thread reader([&] {
    started = true;
    char c;
    result = static_cast<int>(read(fds[0], &c, 1));
    err = errno;
  });
  while (!started) bmicrosleep(0, 1000);
  // Repeat until the read has begun; a signal before it would be lost.
  for (int i = 0; i < 100 && result == 1; i++) {
    bmicrosleep(0, 20000);
    ASSERT_EQ(interrupt_thread(reader.native_handle()), 0);
  }
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(err.load(), EINTR);
  close(fds[0]);
  close(fds[1]);
}

// The daemon's signal thread does not survive fork(); daemon_start must
// bring it back, or SIGTERM would end the daemon without its terminate routine.
TEST(Signals, TerminateStillWorksAfterDaemonStart) {
  char dir[] = "/tmp/sigdaemonXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  static std::string pid_path, done_path;
  pid_path = std::string(dir) + "/pid";
  done_path = std::string(dir) + "/done";

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    init_signals([](int sig) {
      std::ofstream(done_path) << sig << " " << getsid(0) << "\n";
      _exit(0);
    });
    if (!daemon_start()) _exit(2);
    std::ofstream(pid_path + ".tmp") << getpid() << "\n";
    rename((pid_path + ".tmp").c_str(), pid_path.c_str());
    for (;;) pause();
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);  // the parent part exits at once
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Up to 10 s each: a sanitizer build under a full parallel test run
  // starts slowly.
  pid_t daemon_pid = 0;
  for (int i = 0; i < 1000 && daemon_pid == 0; i++) {
    std::ifstream(pid_path) >> daemon_pid;
    if (daemon_pid == 0) bmicrosleep(0, 10000);
  }
  ASSERT_GT(daemon_pid, 0);
  EXPECT_NE(daemon_pid, child);
  ASSERT_EQ(kill(daemon_pid, SIGTERM), 0);
  int sig = 0;
  pid_t sid = 0;
  // Up to 30 s: a loaded machine has been seen to take more than 10.
  for (int i = 0; i < 3000 && sid == 0; i++) {
    std::ifstream(done_path) >> sig >> sid;
    if (sid == 0) bmicrosleep(0, 10000);
  }
  // A daemon that never ran its terminate routine must not outlive the test.
  if (sid == 0) kill(daemon_pid, SIGKILL);
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_EQ(sid, daemon_pid);  // a session of its own
  unlink(pid_path.c_str());
  unlink(done_path.c_str());
  rmdir(dir);
}

}  // namespace
