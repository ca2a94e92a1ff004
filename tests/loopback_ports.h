// Loopback ports for the servers tests start, which bind the port themselves.
//
// A port the kernel picked for bind(0) and let go is free again at once: any
// bind(0) or outgoing connection of another test started at the same moment
// may take it before the server binds it. So the ports handed out here come
// from below the kernel's ephemeral range, which the kernel never picks, in
// blocks of kBlock; each test process claims a block of its own by holding
// an flock on the block's file for as long as it lives, so no two test
// processes hand out the same port. A port something else listens on is
// skipped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace test_ports {

constexpr int kFirst = 10000;  // lowest port handed out
constexpr int kBlock = 100;    // ports of one process's block

// The lowest port of the kernel's ephemeral range.
inline int ephemeral_low() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  return low;
}

// The IPv4 loopback address with `port`.
inline sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  return sa;
}

// Whether a server could bind `port` on loopback now, with SO_REUSEADDR as
// the daemons bind.
inline bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = loopback(port);
  bool ok = bind(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// A port the kernel picks, for when no block can be claimed.
inline int kernel_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  bind(fd, (sockaddr*)&sa, sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, (sockaddr*)&sa, &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// What this process claimed. A child made by fork starts a claim of its own.
struct Claim {
  std::mutex mutex;
  pid_t owner = -1;
  int lock_fd = -1;
  int first = 0;  // first port of the block, 0 when none could be claimed
  int next = 0;   // offset of the next port to try
};

inline Claim& claim() {
  static Claim c;
  return c;
}

// Claims a free block for this process; its first port, or 0. Claim lock held.
inline int claim_block(Claim& c) {
  const int blocks = (ephemeral_low() - kFirst) / kBlock;
  if (blocks <= 0) return 0;
  const std::string dir = "/tmp/wyvorn-test-ports-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  for (int i = 0; i < blocks; i++) {
    const int k = (int)((getpid() + i) % blocks);
    const std::string file = dir + "/block-" + std::to_string(k);
    int fd = open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      c.lock_fd = fd;
      return kFirst + k * kBlock;
    }
    close(fd);
  }
  return 0;
}

// A loopback port no other test process hands out and nothing listens on
// now; the kernel's pick when this process holds no block.
inline int free_port() {
  Claim& c = claim();
  std::lock_guard<std::mutex> g(c.mutex);
  if (c.owner != getpid()) {
    // The block inherited over fork stays the parent's.
    if (c.lock_fd >= 0) close(c.lock_fd);
    c.lock_fd = -1;
    c.owner = getpid();
    c.next = 0;
    c.first = claim_block(c);
  }
  if (c.first == 0) return kernel_port();
  for (int tries = 0; tries < kBlock; tries++) {
    const int port = c.first + c.next;
    c.next = (c.next + 1) % kBlock;
    if (bindable(port)) return port;
  }
  return kernel_port();
}

}  // namespace test_ports
