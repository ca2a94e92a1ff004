// Test of the threaded listener at process exit: a stopped listener may end while the process runs its exit handlers.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "lib/address_conf.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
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

}  // namespace

TEST(BnetServerExit, StoppedListenerEndsSafelyWhileTheProcessExits) {
  // The listener's end races the exit handlers: a few rounds make the
  // unlucky order likely where the listener's state goes with the exit.
  int failed = 0;
  for (int i = 0; i < 40; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) stop_and_exit();
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) failed++;
  }
  EXPECT_EQ(failed, 0) << "children that failed at exit";
}
