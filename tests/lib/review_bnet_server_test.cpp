// Tests of the listener's first-message filter against peers that stop inside their first message.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "lib/address_conf.h"
#include "lib/bnet.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "tests/lib/net_test_util.h"

namespace {

void* echo_handler(void* arg) {
  auto* bs = static_cast<BSOCK*>(arg);
  if (bnet_recv(bs) > 0) {
    std::string got(bs->msg, bs->msglen);
    bnet_fsend(bs, "ok:%s", got.c_str());
  }
  bnet_close(bs);
  return nullptr;
}

// A plain loopback connection whose reads give up after 4 seconds (so a fault fails the
// test instead of hanging it).
int raw_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{4, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

}  // namespace

// With a single worker, a peer that stops inside its first message (part of the header,
// or the header and part of the body) does not take the worker: others are served at
// once, and the stalled peer is closed after the first-message time. A message whose
// parts arrive with a pause inside the time is still served whole.
TEST(ReviewBnetServer, PeerStoppedInsideFirstMessageDoesNotTakeTheWorker) {
  const int port = nettest::free_port();
  dlist* addrs = nullptr;
  char err[256];
  ASSERT_TRUE(add_address(&addrs, IPADDR::R_MULTIPLE, port, AF_INET, "127.0.0.1", "", err,
                          sizeof(err)))
      << err;
  workq_t wq;
  bool served = false;
  std::thread server([&] { served = bnet_thread_server_timed(addrs, 1, &wq, echo_handler, 1); });

  const std::string hello = nettest::frame("Hello Director");
  const std::string stalls[] = {hello.substr(0, 1), hello.substr(0, 4), hello.substr(0, 9)};
  int stalled[3];
  for (int i = 0; i < 3; i++) {
    stalled[i] = -1;
    for (int tries = 0; stalled[i] < 0 && tries < 50; tries++) {
      stalled[i] = raw_connect(port);
      if (stalled[i] < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(stalled[i], 0);
    nettest::write_raw(stalled[i], stalls[i]);
  }
  auto t0 = std::chrono::steady_clock::now();

  // Sent in two parts with a pause: served once the whole message is in.
  int split = raw_connect(port);
  ASSERT_GE(split, 0);
  nettest::write_raw(split, hello.substr(0, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  nettest::write_raw(split, hello.substr(6));
  EXPECT_EQ(nettest::read_raw(split, 4 + 17), nettest::frame("ok:Hello Director"));
  close(split);

  BSOCK* talker = bnet_connect(nullptr, 1, 5, "test", "127.0.0.1", nullptr, port, 0);
  ASSERT_NE(talker, nullptr);
  ASSERT_TRUE(bnet_fsend(talker, "hello"));
  ASSERT_GT(bnet_recv(talker), 0);
  EXPECT_EQ(std::string(talker->msg), "ok:hello");
  bnet_close(talker);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

  // Each stalled peer is closed by the listener, without an answer (a reset, as it
  // closes with the peer's bytes unread), well before the client's read gives up.
  for (int fd : stalled) {
    char c;
    ssize_t r = recv(fd, &c, 1, 0);
    int e = errno;
    EXPECT_TRUE(r == 0 || (r < 0 && e == ECONNRESET)) << r << " " << strerror(e);
    close(fd);
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(3));

  EXPECT_TRUE(bnet_stop_thread_server(&wq));
  server.join();
  EXPECT_TRUE(served);
  free_addresses(addrs);
}
