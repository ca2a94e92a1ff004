// Tests of the listener under floods from one address: long announced first messages, a full
// room of silent sockets, peers stalled in their handshake, and the bounded work queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/address_conf.h"
#include "lib/bnet.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/refusal_delay.h"
#include "lib/workq.h"
#include "tests/lib/net_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Echoes a first message as "ok:<message>" once it holds a session. A first message
// "stall" stands for a peer inside its handshake: the handler waits for a second
// message, which never comes, before it would ask for a session.
void* handshake_handler(void* arg) {
  auto* bs = static_cast<BSOCK*>(arg);
  if (bnet_recv(bs) > 0) {
    std::string got(bs->msg, bs->msglen);
    if (got == "stall") {
      bnet_recv(bs);
    } else if (workq_begin_session()) {
      bnet_fsend(bs, "ok:%s", got.c_str());
    }
  }
  bnet_close(bs);
  return nullptr;
}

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
  return fd;
}

// Whether the daemon closed fd (end of file or a reset) within `ms`.
bool closed_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left < 0 || poll(&p, 1, left) <= 0) return false;
    char buf[256];
    ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
}

// A listener on 127.0.0.1 run by handshake_handler with one session.
class Listener : public ::testing::Test {
 protected:
  void start(int first_message_secs) {
    port_ = nettest::free_port();
    char err[256];
    ASSERT_TRUE(add_address(&addrs_, IPADDR::R_MULTIPLE, port_, AF_INET, "127.0.0.1", "", err,
                            sizeof(err)))
        << err;
    server_ = std::thread([this, first_message_secs] {
      bnet_thread_server_timed(addrs_, 1, &wq_, handshake_handler, first_message_secs);
    });
    for (int i = 0; i < 100; i++) {
      int fd = raw_connect(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the listener did not start";
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (server_.joinable()) {
      bnet_stop_thread_server(&wq_);
      server_.join();
    }
    free_addresses(addrs_);
  }
  // Opens a connection that sends `bytes` and keeps it open until the test ends.
  int open_sending(const std::string& bytes) {
    int fd = raw_connect(port_);
    if (fd >= 0) {
      nettest::write_raw(fd, bytes);
      fds_.push_back(fd);
    }
    return fd;
  }
  // Whether a speaking peer is answered within `ms`.
  bool served_within(int ms) {
    int fd = raw_connect(port_);
    if (fd < 0) return false;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    nettest::write_raw(fd, nettest::frame("hello"));
    std::string got = nettest::read_raw(fd, 4 + 8);
    close(fd);
    return got == nettest::frame("ok:hello");
  }

  int port_ = 0;
  dlist* addrs_ = nullptr;
  workq_t wq_;
  std::thread server_;
  std::vector<int> fds_;
};

}  // namespace

// Whether fd has bytes to read within `ms`.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// A refused peer gets its answer only after the pause, but the refusing worker is free at
// once, however many refusals there are; nothing the caller sends later overtakes it.
TEST(LateRefusal, AnswersAfterThePauseWithoutHoldingTheCaller) {
  constexpr int kDelayMs = 400;
  std::vector<int> peers;
  const auto t0 = Clock::now();
  for (int i = 0; i < 20; i++) {
    auto [peer, daemon] = nettest::tcp_pair();
    BSOCK* bs = nettest::wrap(daemon, "client");
    EXPECT_TRUE(bnet_refuse_later(bs, "1999 no\n", i % 2 ? NETSIG_TERMINATE : 0, kDelayMs));
    EXPECT_FALSE(bnet_fsend(bs, "late words\n"));
    bnet_close(bs);
    peers.push_back(peer);
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kDelayMs / 2));
  EXPECT_FALSE(readable_within(peers.back(), kDelayMs / 4));
  for (size_t i = 0; i < peers.size(); i++) {
    timeval tv{5, 0};
    setsockopt(peers[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string want = nettest::frame("1999 no\n");
    if (i % 2) want += nettest::header(NETSIG_TERMINATE);
    EXPECT_EQ(nettest::read_raw(peers[i], want.size()), want) << i;
    EXPECT_TRUE(closed_within(peers[i], 1000)) << i;
    close(peers[i]);
  }
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kDelayMs));
}

// When every place for a held refusal is taken, the oldest is answered at once to make
// room, so a stream of failed logins holds a bounded number of sockets.
TEST(LateRefusal, AFullRoomAnswersTheOldestEarly) {
  constexpr int kDelayMs = 1500;
  const int before = bnet_held_refusals();
  std::vector<int> peers;
  for (int i = 0; i < BNET_MAX_HELD_REFUSALS + 1 - before; i++) {
    auto [peer, daemon] = nettest::tcp_pair();
    BSOCK* bs = nettest::wrap(daemon, "client");
    bnet_refuse_later(bs, "no", 0, kDelayMs);
    bnet_close(bs);
    peers.push_back(peer);
  }
  EXPECT_EQ(bnet_held_refusals(), BNET_MAX_HELD_REFUSALS);
  EXPECT_TRUE(readable_within(peers.front(), 200));
  EXPECT_FALSE(readable_within(peers.back(), 200));
  for (int fd : peers) close(fd);
}

// A header that announces a first message longer than any greeting is refused at once:
// it neither takes the worker (while its body never comes) nor waits for the limit.
TEST_F(Listener, LongAnnouncedFirstMessagesAreClosedWithoutAWorker) {
  start(30);
  const int32_t lengths[] = {16385, 1 << 20, 4 * 1024 * 1024, 0x7fffffff};
  std::vector<int> longs;
  for (int32_t len : lengths) longs.push_back(open_sending(nettest::header(len) + "Hello"));
  EXPECT_TRUE(served_within(1000));
  for (int fd : longs) EXPECT_TRUE(closed_within(fd, 1000));
}

// With the room of silent connections full, a newcomer closes the oldest of them: a
// speaking peer from the same address is still served, and the evictions are reported once.
TEST_F(Listener, FullRoomOfSilentSocketsMakesWayForASpeakingPeer) {
  start(30);
  testing::internal::CaptureStdout();
  std::vector<int> idle;
  for (int i = 0; i < BNET_MAX_PENDING + 10; i++) idle.push_back(open_sending(""));
  EXPECT_TRUE(served_within(1000));
  // The first ones in were the ones closed; the latest stay open.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(closed_within(idle[i], 1000)) << i;
  EXPECT_FALSE(closed_within(idle.back(), 200));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string out = testing::internal::GetCapturedStdout();
  // One report for the whole burst: a flood does not flood the log too.
  const std::string report = "Listener turned connections away";
  size_t at = out.find(report);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(report, at + 1), std::string::npos) << out;
}

// Peers stopped inside their handshake hold handshake workers, not the session: a peer that
// passes its handshake is served at once.
TEST_F(Listener, PeersStalledInTheirHandshakeLeaveTheSessionFree) {
  start(30);
  for (int i = 0; i < 5; i++) open_sending(nettest::frame("stall"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(served_within(1000));
}

namespace {

std::atomic<int> g_started{0}, g_expired{0};
std::atomic<bool> g_release{false};

void* blocking_engine(void*) {
  g_started++;
  while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return nullptr;
}

void count_expired(void*) { g_expired++; }

}  // namespace

// The wait line is bounded, and an item whose deadline passes while it waits goes to the
// expiry routine instead of the engine.
TEST(WorkQueue, WaitLineIsBoundedAndStaleItemsExpire) {
  workq_t wq;
  ASSERT_EQ(workq_init_sessions(&wq, 1, 0, 2, blocking_engine, count_expired), 0);
  int items[4];
  ASSERT_EQ(workq_add(&wq, &items[0]), 0);
  for (int i = 0; i < 100 && g_started == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(g_started, 1);
  EXPECT_EQ(workq_add_by(&wq, &items[1], workq_clock_ms() + 50), 0);
  EXPECT_EQ(workq_add(&wq, &items[2]), 0);
  EXPECT_EQ(workq_add(&wq, &items[3]), EAGAIN);  // full: still the caller's
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(workq_expire(&wq), 1);
  EXPECT_EQ(g_expired, 1);
  EXPECT_EQ(workq_pending(&wq), 1);
  g_release = true;
  workq_destroy(&wq);
  EXPECT_EQ(g_started, 2);
}
