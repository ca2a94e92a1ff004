// Helpers of the fuzz targets that drive a daemon routine over a connection: the fuzz
// input cut into messages, and the peer that sends them and reads every reply.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"

namespace fuzz_peer {

// The input's lines, without their line ends, at most `max` of them.
inline std::vector<std::string> lines_of(const uint8_t* data, size_t size, size_t max) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < size && out.size() < max; i++) {
    if (data[i] == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty() && out.size() < max) out.push_back(cur);
  return out;
}

// The far end of a daemon routine's connection. It sends each message (a line end is
// added when `with_newline`; a message "<sig N>", N from -1 to -9, is sent as that signal
// instead), then ends its side, so that the routine's next read sees
// the connection close, and reads whatever the routine writes until the routine's side
// is closed. The daemon's side is daemon(); close it (bnet_close) before finish().
class Peer {
 public:
  Peer(const std::vector<std::string>& msgs, bool with_newline, const char* who) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    daemon_ = init_bsock(nullptr, sv[0], who, "fuzz-peer", 0, nullptr, 0);
    bnet_suppress_error_messages(daemon_, true);
    std::string wire;
    for (const std::string& m : msgs) {
      if (m.size() == 8 && m.compare(0, 6, "<sig -") == 0 && m[7] == '>' && m[6] >= '1' && m[6] <= '9') {
        uint32_t sig = htonl(static_cast<uint32_t>(-(m[6] - '0')));
        wire.append(reinterpret_cast<const char*>(&sig), sizeof(sig));
        continue;
      }
      std::string body = with_newline ? m + "\n" : m;
      uint32_t hdr = htonl(static_cast<uint32_t>(body.size()));
      wire.append(reinterpret_cast<const char*>(&hdr), sizeof(hdr));
      wire += body;
    }
    int fd = sv[1];
    thread_ = std::thread([fd, wire] {
      size_t off = 0;
      while (off < wire.size()) {
        ssize_t w = send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      shutdown(fd, SHUT_WR);
      char sink[4096];
      while (read(fd, sink, sizeof(sink)) > 0) {
      }
      close(fd);
    });
  }
  BSOCK* daemon() { return daemon_; }
  void finish() { thread_.join(); }

 private:
  BSOCK* daemon_ = nullptr;
  std::thread thread_;
};

// A directory of its own for the process's files, removed when the process exits.
inline std::string temp_dir(const char* what) {
  static std::vector<std::string>* made = new std::vector<std::string>;
  std::string tmpl = std::string("/tmp/") + what + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  if (made->empty()) {
    atexit([] {
      std::error_code ec;
      for (const std::string& d : *made) std::filesystem::remove_all(d, ec);
    });
  }
  made->push_back(tmpl);
  return tmpl;
}

inline std::string write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

}  // namespace fuzz_peer
