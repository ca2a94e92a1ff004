// A scripted daemon peer for Director tests: checks the exact lines it receives and sends scripted replies.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/bsock.h"
#include "lib/jcr.h"

namespace dirtest {

// The peer owns its side of a loopback connection and runs `script` on a
// thread of its own. Every mismatch is recorded and reported by failures();
// the test checks it after join().
class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;

  // Makes a connected pair; director() is the side the code under test uses.
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // A listening peer: director() is null; the code under test connects to
  // port() and the script starts once the connection is accepted.
  static ScriptedPeer* listening();
  int port() const { return port_; }

  void start(Script script);
  void join();

  BSOCK* director() const { return dir_; }
  // Hands the Director side over (e.g. to a job record that closes it).
  BSOCK* release_director() { return std::exchange(dir_, nullptr); }
  BSOCK* sock() const { return peer_; }

  // Script steps.
  bool expect(const std::string& line);           // next message equals line exactly
  bool expect_prefix(const std::string& prefix);  // next message starts with prefix
  bool expect_signal(int32_t sig);                // next read is this signal
  std::string next();                             // next message text ("" after a signal)
  void send(const std::string& line);
  void send_raw(const void* data, int32_t len);
  void signal(int32_t sig);
  void fail(const std::string& why);
  void fail_silently_close();  // closes the peer's side (the Director sees a lost connection)

  std::vector<std::string> failures();

 private:
  BSOCK* dir_ = nullptr;
  BSOCK* peer_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> failures_;
};

// Records every job and daemon message while it lives: the daemon's
// messages (and jobs without their own) go to a director destination for
// all types, caught by a hook.
class MessageCapture {
 public:
  struct Entry {
    JCR* jcr;
    int type;
    std::string text;
  };
  MessageCapture();
  ~MessageCapture();
  std::vector<Entry> entries();
  // True when some message contains `part`.
  bool has(const std::string& part);
  std::string all();  // every text, for failure output
};

}  // namespace dirtest
