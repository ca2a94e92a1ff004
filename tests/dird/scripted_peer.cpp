// A scripted daemon peer for Director tests: loopback connection, expected lines and scripted replies.
#include "tests/dird/scripted_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/message.h"

#include "tests/lib/net_test_util.h"

namespace dirtest {

// Plays the remote daemon in a Director test over a loopback socket, and gathers daemon messages
// in memory. The test uses director() of a connected pair or connects to a listening port, while
// start() runs the script on its own thread; the script's steps read and write peer_ and record
// mismatches under lock_. Call join() before judging failures(), as a running script may still add
// to them. MessageCapture works apart from the peer: its hook appends to one process-wide list,
// which a second capture would clear, so keep one alive at a time.
ScriptedPeer::ScriptedPeer() {}

// The caller owns the returned peer and must delete it. port() is valid at once, before start().
ScriptedPeer* ScriptedPeer::listening() {
  auto* p = new ScriptedPeer();
  p->listen_fd_ = nettest::listen_loopback(&p->port_);
  return p;
}

ScriptedPeer::~ScriptedPeer() {
  // The script thread uses this object and peer_, so it has to end before either socket is closed.
  join();
  bnet_close(peer_);
  bnet_close(dir_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void ScriptedPeer::start(Script script) {
  // Without a listening socket both ends are made here, before the thread exists, so director() is
  // null until start() and usable as soon as it returns.
  if (listen_fd_ < 0) {
    auto [c, s] = nettest::tcp_pair();
    dir_ = init_bsock(nullptr, c, "Storage daemon", "127.0.0.1", 9103, nullptr, 0);
    peer_ = init_bsock(nullptr, s, "Director", "127.0.0.1", 0, nullptr, 0);
  }
  thread_ = std::thread([this, script] {
    if (listen_fd_ >= 0) {
      // Blocks until the code under test connects, so join() waits for that too.
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        fail("accept failed");
        return;
      }
      peer_ = init_bsock(nullptr, fd, "Director", "127.0.0.1", 0, nullptr, 0);
    }
    script(*this);
  });
}

void ScriptedPeer::join() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedPeer::next() {
  int32_t n = bnet_recv(peer_);
  if (n < 0) return std::string();
  return std::string(peer_->msg, (size_t)n);
}

bool ScriptedPeer::expect(const std::string& line) {
  int32_t n = bnet_recv(peer_);
  if (n < 0) {
    // After a signal, n is BNET_SIGNAL and the signal's own number is in msglen.
    fail("wanted \"" + line + "\", got signal or error " + std::to_string(peer_->msglen));
    return false;
  }
  std::string got(peer_->msg, (size_t)n);
  if (got != line) {
    fail("wanted \"" + line + "\", got \"" + got + "\"");
    return false;
  }
  return true;
}

bool ScriptedPeer::expect_prefix(const std::string& prefix) {
  int32_t n = bnet_recv(peer_);
  std::string got = n < 0 ? std::string("<signal>") : std::string(peer_->msg, (size_t)n);
  if (got.compare(0, prefix.size(), prefix) != 0) {
    fail("wanted a line starting \"" + prefix + "\", got \"" + got + "\"");
    return false;
  }
  return true;
}

bool ScriptedPeer::expect_signal(int32_t sig) {
  int32_t n = bnet_recv(peer_);
  if (n != BNET_SIGNAL || peer_->msglen != sig) {
    fail("wanted signal " + std::to_string(sig) + ", got " +
         (n >= 0 ? "\"" + std::string(peer_->msg, (size_t)n) + "\"" : std::to_string(n)));
    return false;
  }
  return true;
}

void ScriptedPeer::send(const std::string& line) { send_raw(line.data(), (int32_t)line.size()); }

void ScriptedPeer::send_raw(const void* data, int32_t len) {
  // One byte extra holds the null, which msglen leaves out. The buffer may move as it grows, so
  // the result must be stored back.
  peer_->msg = check_pool_memory_size(peer_->msg, len + 1);
  memcpy(peer_->msg, data, (size_t)len);
  peer_->msg[len] = '\0';
  peer_->msglen = len;
  if (!bnet_send(peer_)) fail("send failed");
}

void ScriptedPeer::signal(int32_t sig) { bnet_sig(peer_, sig); }

void ScriptedPeer::fail_silently_close() {
  bnet_close(peer_);
  // Keeps the destructor from closing the same socket twice. No step that reads or sends may
  // follow.
  peer_ = nullptr;
}

void ScriptedPeer::fail(const std::string& why) {
  std::lock_guard<std::mutex> g(lock_);
  failures_.push_back(why);
}

std::vector<std::string> ScriptedPeer::failures() {
  std::lock_guard<std::mutex> g(lock_);
  return failures_;
}

namespace {
std::mutex capture_lock;
std::vector<MessageCapture::Entry> captured;
MSGS* capture_msgs = nullptr;

void capture_hook(JCR* jcr, const char*, int type, utime_t, const char* msg) {
  std::lock_guard<std::mutex> g(capture_lock);
  captured.push_back({jcr, type, msg});
}
}  // namespace

MessageCapture::MessageCapture() {
  {
    std::lock_guard<std::mutex> g(capture_lock);
    captured.clear();
  }
  capture_msgs = (MSGS*)calloc(1, sizeof(MSGS));
  for (int t = 1; t <= MSG_MAX; t++) add_msg_dest(capture_msgs, MD_DIRECTOR, t, "test", nullptr);
  set_director_msg_hook(capture_hook);
  init_msg(nullptr, capture_msgs);
}

MessageCapture::~MessageCapture() {
  // The hook and the current messages are replaced before the resource they served is freed.
  init_msg(nullptr, nullptr);
  set_director_msg_hook(nullptr);
  free_msgs_res(capture_msgs);
  free(capture_msgs);
  capture_msgs = nullptr;
}

std::vector<MessageCapture::Entry> MessageCapture::entries() {
  std::lock_guard<std::mutex> g(capture_lock);
  return captured;
}

bool MessageCapture::has(const std::string& part) {
  std::lock_guard<std::mutex> g(capture_lock);
  for (auto& e : captured)
    if (e.text.find(part) != std::string::npos) return true;
  return false;
}

std::string MessageCapture::all() {
  std::lock_guard<std::mutex> g(capture_lock);
  std::string out;
  for (auto& e : captured) out += "[" + std::to_string(e.type) + "] " + e.text;
  return out;
}

}  // namespace dirtest
