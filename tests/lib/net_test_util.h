// Loopback socket helpers shared by the network tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "lib/bsock.h"
#include "tests/loopback_ports.h"

namespace nettest {

// A listening socket on 127.0.0.1 with a port chosen by the system.
inline int listen_loopback(int* port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 16) != 0) {
    close(lfd);
    return -1;
  }
  socklen_t l = sizeof(a);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return lfd;
}

// A port for a server that binds it itself, handed out to no other test.
inline int free_port() { return test_ports::free_port(); }

// Two connected TCP sockets over loopback: {client side, server side}.
inline std::pair<int, int> tcp_pair() {
  int port = 0;
  int lfd = listen_loopback(&port);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int s = accept(lfd, nullptr, nullptr);
  close(lfd);
  return {c, s};
}

inline BSOCK* wrap(int fd, const char* who) {
  return init_bsock(nullptr, fd, who, "127.0.0.1", 0, nullptr, 0);
}

// Two connection objects over loopback: {client side, server side}.
inline std::pair<BSOCK*, BSOCK*> bsock_pair() {
  auto [c, s] = tcp_pair();
  return {wrap(c, "server"), wrap(s, "client")};
}

inline void write_raw(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Reads exactly n bytes (less if the peer closes).
inline std::string read_raw(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, &out[got], n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

inline std::string frame(const std::string& body) {
  uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<char*>(&n), 4) + body;
}

inline std::string header(int32_t len) {
  uint32_t n = htonl(static_cast<uint32_t>(len));
  return std::string(reinterpret_cast<char*>(&n), 4);
}

// n bytes of a fixed pattern that runs through every byte value.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

}  // namespace nettest
