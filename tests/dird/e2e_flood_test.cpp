// End-to-end flood test: the real Storage daemon and Director under a flood of hostile and
// silent connections from one address still serve a good Director and a good console.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "lib/bsock.h"
#include "lib/cram_md5.h"
#include "lib/md5.h"
#include "tests/dird/e2e_fixture.h"
#include "tests/lib/net_test_util.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The daemons' first-message and handshake limits in this test (through the variable
// that lets tests lower them); the real ones are 60 and 10 seconds.
constexpr int kLimitSecs = 3;

// The secret a peer proves: the MD5 hex digest of the configured password.
std::string digest(const std::string& password) {
  MD5Context ctx;
  uint8_t d[MD5_DIGEST_LENGTH_BYTES];
  MD5Init(&ctx);
  MD5Update(&ctx, password.data(), password.size());
  MD5Final(d, &ctx);
  char hex[2 * MD5_DIGEST_LENGTH_BYTES + 1];
  for (int i = 0; i < MD5_DIGEST_LENGTH_BYTES; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};  // a fault fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// A peer that says its hello, proves `secret` and reads the daemon's welcome; the welcome,
// or "" when any step failed.
std::string authenticate(int port, const std::string& hello, const std::string& secret) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  BSOCK* bs = init_bsock(nullptr, fd, "daemon", "127.0.0.1", port, nullptr, 0);
  bnet_suppress_error_messages(bs, true);
  std::string welcome;
  if (bnet_fsend(bs, "%s", hello.c_str()) && cram_md5_respond(bs, secret.c_str(), nullptr, nullptr) &&
      cram_md5_challenge(bs, secret.c_str(), 0, true) && bnet_recv(bs) > 0) {
    welcome.assign(bs->msg, bs->msglen);
  }
  bnet_close(bs);
  return welcome;
}

// A peer that says its hello and answers the challenge with a wrong secret, then hangs up
// without waiting for the refusal; false when the daemon did not take part.
bool fail_login(int port, const std::string& hello) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  BSOCK* bs = init_bsock(nullptr, fd, "daemon", "127.0.0.1", port, nullptr, 0);
  bnet_suppress_error_messages(bs, true);
  bool took_part = bnet_fsend(bs, "%s", hello.c_str()) && bnet_recv(bs) > 0 &&
                   strncmp(bs->msg, "auth cram-md5 ", 14) == 0;
  if (took_part) bnet_fsend(bs, "%s", "not-the-answer");
  bnet_close(bs);
  return took_part;
}

// Ten failed logins a second on `port` for as long as it lives.
class FailedLogins {
 public:
  FailedLogins(int port, std::string hello)
      : thread_([this, port, hello] {
          while (!stop_) {
            if (fail_login(port, hello)) done_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~FailedLogins() {
    stop_ = true;
    thread_.join();
  }
  int done() const { return done_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::thread thread_;
};

// The flood of the issue, all from 127.0.0.1: sockets that announce a long first message
// and stall, idle sockets, sockets that send a valid hello and then nothing, and sockets
// that send random bytes and close. The ones that stay open are returned.
struct Flood {
  std::vector<int> stalled, idle, hello_only;
};

Flood flood(int port, const std::string& hello) {
  Flood f;
  std::mt19937 rnd(17);
  for (int i = 0; i < 300; i++) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    // Some over the longest first message the listener waits for, some just under it.
    const int32_t announced = i % 2 ? 1 << 20 : 16000;
    nettest::write_raw(fd, nettest::header(announced) + std::string(100, 'x'));
    f.stalled.push_back(fd);
  }
  for (int i = 0; i < 300; i++) {
    int fd = connect_to(port);
    if (fd >= 0) f.idle.push_back(fd);
  }
  for (int i = 0; i < 100; i++) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    nettest::write_raw(fd, nettest::frame(hello));
    f.hello_only.push_back(fd);
  }
  for (int i = 0; i < 150; i++) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    std::string junk(1 + rnd() % 64, '\0');
    for (char& c : junk) c = static_cast<char>(rnd());
    nettest::write_raw(fd, junk);
    close(fd);
  }
  return f;
}

// Waits until the daemon has closed every socket of `fds` (end of file or a reset) or
// `deadline` passed; the number still open. Closes them all.
size_t open_after(std::vector<int> fds, Clock::time_point deadline) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  size_t open = p.size();
  while (open > 0 && Clock::now() < deadline) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (poll(p.data(), p.size(), std::max(left, 1)) <= 0) continue;
    for (pollfd& q : p) {
      if (q.fd < 0 || !q.revents) continue;
      char buf[512];
      ssize_t r = recv(q.fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close(q.fd);
        q.fd = -1;
        open--;
      }
    }
  }
  for (pollfd& q : p) {
    if (q.fd >= 0) close(q.fd);
  }
  return open;
}

class E2eFlood : public E2eBackup {
 protected:
  void SetUp() override {
    // The flood holds some 800 sockets in this process and as many in a daemon.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    saved_ = rl;
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &rl);
    setenv("WYVORN_TEST_NET_LIMIT_SECONDS", std::to_string(kLimitSecs).c_str(), 1);
    E2eBackup::SetUp();
  }
  void TearDown() override {
    stop_child(dir_pid_);
    unsetenv("WYVORN_TEST_NET_LIMIT_SECONDS");
    E2eBackup::TearDown();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Whether a good peer is welcomed within 2 s.
  void served_quickly(const char* when, int port, const std::string& hello,
                      const std::string& secret, const std::string& welcome) {
    SCOPED_TRACE(when);
    const auto t0 = Clock::now();
    EXPECT_EQ(authenticate(port, hello, secret).rfind(welcome, 0), 0u);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  }

  // Floods the daemon at `port` while a stream of failed logins runs, then checks that a
  // good peer is served within 2 s, that the daemon closes every socket left open within
  // its limits, and that a good peer is served at once when the flood is over.
  void flood_and_serve(const char* daemon, int port, const std::string& hello, const std::string& secret,
                       const std::string& welcome) {
    SCOPED_TRACE(daemon);
    {
      FailedLogins failing(port, hello);
      // Long enough for the pauses after the refusals to pile up, were they held by workers.
      std::this_thread::sleep_for(std::chrono::seconds(4));
      served_quickly("among failed logins", port, hello, secret, welcome);
      const auto start = Clock::now();
      Flood f = flood(port, hello);
      EXPECT_EQ(f.stalled.size() + f.idle.size() + f.hello_only.size(), 700u);
      served_quickly("during the flood", port, hello, secret, welcome);
      // Silent sockets go within the first-message limit of their connecting; the hellos
      // within the handshake limit after it (the same limit here), each with a margin.
      const auto silent_by = start + std::chrono::seconds(kLimitSecs) + std::chrono::milliseconds(1500);
      EXPECT_EQ(open_after(f.idle, silent_by), 0u);
      EXPECT_EQ(open_after(f.stalled, silent_by), 0u);
      EXPECT_EQ(open_after(f.hello_only, silent_by + std::chrono::seconds(kLimitSecs)), 0u);
      served_quickly("once the silent sockets are gone", port, hello, secret, welcome);
      EXPECT_GT(failing.done(), 40);
    }
    // And the daemon serves as before once the flood is over.
    served_quickly("after the flood", port, hello, secret, welcome);
  }

  rlimit saved_{};
  pid_t dir_pid_ = -1;
};

TEST_F(E2eFlood, DaemonsServeGoodPeersThroughAFloodFromOneAddress) {
  flood_and_serve("Storage daemon", sd_port_, "Hello Director e2e-dir calling\n", digest("sd-pw-71"),
                  "3000 OK Hello\n");

  write_dir_conf(free_port(), "", "");
  dir_pid_ = spawn({kBin + "/dird/wyvorn-dir", "-f", "-c", w_ + "/dir.conf"}, w_ + "/dir.out");
  ASSERT_TRUE(wait_for([&] { return port_accepts(dir_port_); }, 5)) << read_file(w_ + "/dir.out");
  flood_and_serve("Director", dir_port_, "Hello *UserAgent* calling\n", digest("dir-pw-5"), "1000 OK: ");
  // The refusals reach the administrator through the Director's messages.
  EXPECT_NE(read_file(w_ + "/dir.log").find("Listener turned connections away"), std::string::npos);
}

}  // namespace
}  // namespace e2e
