// The loopback ports handed out to the servers tests start: never one the
// kernel may hand to a bind(0) or an outgoing connection, never one another
// test process hands out, never one something listens on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "tests/lib/net_test_util.h"
#include "tests/loopback_ports.h"

namespace {

// Ports `n` calls of free_port give in a child process made by fork.
std::vector<int> ports_of_a_child(int n) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    for (int i = 0; i < n; i++) {
      int port = test_ports::free_port();
      if (write(p[1], &port, sizeof(port)) != (ssize_t)sizeof(port)) _exit(1);
    }
    _exit(0);
  }
  close(p[1]);
  std::vector<int> got;
  int port;
  while (read(p[0], &port, sizeof(port)) == (ssize_t)sizeof(port)) got.push_back(port);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

TEST(LoopbackPorts, ProcessesHandOutDisjointPortsOutsideTheKernelsRangeAndSkipTakenOnes) {
  const int low = test_ports::ephemeral_low();
  std::vector<int> mine;
  for (int i = 0; i < 5; i++) mine.push_back(test_ports::free_port());
  // A child, while this process still holds its block, gets other ports.
  std::vector<int> child = ports_of_a_child(5);
  ASSERT_EQ(child.size(), 5u);
  std::set<int> all;
  for (const std::vector<int>* list : {&mine, &child}) {
    for (int port : *list) {
      EXPECT_LT(port, low) << "a port of the kernel's ephemeral range";
      EXPECT_TRUE(all.insert(port).second) << port << " handed out twice";
    }
  }
  // A port something listens on is never handed out.
  int held = 0;
  int lfd = -1;
  for (int i = 0; i < 20 && lfd < 0; i++) {
    held = test_ports::free_port();
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = test_ports::loopback(held);
    if (bind(lfd, (sockaddr*)&sa, sizeof(sa)) != 0 || listen(lfd, 1) != 0) {
      close(lfd);
      lfd = -1;
    }
  }
  ASSERT_GE(lfd, 0);
  for (int i = 0; i < test_ports::kBlock + 1; i++) EXPECT_NE(test_ports::free_port(), held);
  close(lfd);
  // The helpers of the other test files hand out the same ports.
  EXPECT_LT(nettest::free_port(), low);
}

}  // namespace
