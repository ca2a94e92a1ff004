// Tests of the threaded listener: serving peers over IPv4 and IPv6, dropping silent peers, stopping.
#include "lib/bnet_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/address_conf.h"
#include "lib/bnet.h"
#include "lib/bsock.h"
#include "tests/lib/net_test_util.h"

namespace {

// Answers the first message with "ok:<message>" and closes.
void* echo_handler(void* arg) {
  auto* bs = static_cast<BSOCK*>(arg);
  if (bnet_recv(bs) > 0) {
    std::string got(bs->msg);  // msg is the output buffer of bnet_fsend too
    bnet_fsend(bs, "ok:%s", got.c_str());
  }
  bnet_close(bs);
  return nullptr;
}

bool ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

// With a single worker, a silent peer neither blocks a speaking peer nor stays connected
// past the first-message time.
TEST(BnetServer, ServesPeersAndDropsSilentOnes) {
  const int port = nettest::free_port();
  const bool v6 = ipv6_loopback();
  dlist* addrs = nullptr;
  char err[256];
  ASSERT_TRUE(add_address(&addrs, IPADDR::R_MULTIPLE, port, AF_INET, "127.0.0.1", "", err,
                          sizeof(err)))
      << err;
  if (v6) {
    ASSERT_TRUE(add_address(&addrs, IPADDR::R_MULTIPLE, port, AF_INET6, "::1", "", err,
                            sizeof(err)))
        << err;
  }
  workq_t wq;
  bool served = false;
  std::thread server([&] { served = bnet_thread_server_timed(addrs, 1, &wq, echo_handler, 1); });

  BSOCK* silent = bnet_connect(nullptr, 1, 10, "test", "127.0.0.1", nullptr, port, 0);
  ASSERT_NE(silent, nullptr);
  bnet_suppress_error_messages(silent, true);
  auto t0 = std::chrono::steady_clock::now();
  for (const char* host : {"127.0.0.1", "::1"}) {
    if (!v6 && host[0] == ':') continue;
    BSOCK* talker = bnet_connect(nullptr, 1, 5, "test", host, nullptr, port, 0);
    ASSERT_NE(talker, nullptr) << host;
    EXPECT_EQ(talker->port, port);
    ASSERT_TRUE(bnet_fsend(talker, "hello %s", host));
    ASSERT_GT(bnet_recv(talker), 0) << host;
    EXPECT_EQ(std::string(talker->msg), std::string("ok:hello ") + host);
    bnet_close(talker);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  // The silent connection is closed by the listener after about a second.
  EXPECT_LT(bnet_recv(silent), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(4));
  bnet_close(silent);

  EXPECT_TRUE(bnet_stop_thread_server(&wq));
  server.join();
  EXPECT_TRUE(served);
  EXPECT_FALSE(bnet_stop_thread_server(&wq));
  free_addresses(addrs);
}

// A port that is taken cannot be listened on: the server reports it and returns false.
TEST(BnetServer, BusyPortFails) {
  int port = 0;
  int busy = nettest::listen_loopback(&port);
  dlist* addrs = nullptr;
  char err[256];
  ASSERT_TRUE(add_address(&addrs, IPADDR::R_MULTIPLE, port, AF_INET, "127.0.0.1", "", err,
                          sizeof(err)));
  workq_t wq;
  EXPECT_FALSE(bnet_thread_server_timed(addrs, 2, &wq, echo_handler, 1));
  close(busy);
  free_addresses(addrs);
}

// Connecting: a listening port answers at once; a closed port fails after the time limit.
TEST(BnetConnect, ConnectsAndGivesUp) {
  int port = 0;
  int lfd = nettest::listen_loopback(&port);
  BSOCK* bs = bnet_connect(nullptr, 1, 5, "Storage daemon", "localhost", nullptr, port, 0);
  ASSERT_NE(bs, nullptr);
  EXPECT_STREQ(bs->who, "Storage daemon");
  EXPECT_STREQ(bs->host, "localhost");
  char buf[64];
  EXPECT_STREQ(sockaddr_to_ascii(reinterpret_cast<sockaddr*>(&bs->peer_addr), buf, sizeof(buf)),
               "127.0.0.1");
  bnet_close(bs);
  close(lfd);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bnet_connect(nullptr, 1, 2, "Storage daemon", "127.0.0.1", nullptr, port, 1), nullptr);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(5));
}
