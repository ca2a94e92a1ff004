// Tests of a daemon's exit while its threads end: a stopped listener, a thread that used the random source.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "lib/address_conf.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/session_key.h"
#include "lib/workq.h"

namespace {

void* close_handler(void* arg) {
  bnet_close(static_cast<BSOCK*>(arg));
  return nullptr;
}

// One daemon's shut-down, in a child process: the listener runs on a thread
// of its own, is told to stop, and the process exits at once, so the listener
// unregisters and ends its queue while the exit handlers run (the queue,
// like the daemons' queues, is never destroyed). The child's exit status:
// 0, or the sanitizer's failure on a use of freed memory.
[[noreturn]] void stop_and_exit() {
  dlist* addrs = nullptr;
  char err[256];
  if (!add_address(&addrs, IPADDR::R_MULTIPLE, 0, AF_INET, "127.0.0.1", "", err, sizeof(err))) _exit(2);
  workq_t& wq = *new workq_t;
  std::thread([addrs, &wq] { bnet_thread_server_timed(addrs, 1, &wq, close_handler, 1); }).detach();
  while (!bnet_stop_thread_server(&wq)) usleep(100);
  exit(0);
}

// A job's thread takes a session key from the random source and ends while
// the process exits: the thread's end and the exit handlers both tidy up
// after the random source.
[[noreturn]] void random_source_and_exit() {
  std::atomic<bool> done{false};
  std::thread([&done] {
    char key[SESSION_KEY_SIZE];
    if (!make_session_key(key, "", 0)) _exit(2);
    done = true;
  }).detach();
  while (!done) std::this_thread::yield();
  exit(0);
}

// Runs `child` in 40 child processes. The thread's end races the exit
// handlers: that many rounds make the unlucky order likely where a fault
// lies. The count of children that failed.
int failed_children(const std::function<void()>& child) {
  int failed = 0;
  for (int i = 0; i < 40; i++) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      child();
      _exit(3);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) failed++;
  }
  return failed;
}

}  // namespace

TEST(DaemonExit, ThreadsThatEndDuringTheExitUseNothingFreed) {
  EXPECT_EQ(failed_children(stop_and_exit), 0) << "a stopped listener";
  EXPECT_EQ(failed_children(random_source_and_exit), 0) << "a thread that used the random source";
}
