// Fuzz target: arbitrary first bytes of a connection through the threaded listener's
// first-message filter and the hand-over to a worker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "lib/address_conf.h"
#include "lib/bnet.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/workq.h"

namespace {

// Reads what the peer sends, message by message, as a daemon's first read does, until the
// peer ends; then closes.
void* reader(void* arg) {
  auto* bs = static_cast<BSOCK*>(arg);
  bnet_suppress_error_messages(bs, true);
  int guard = 0;
  while (bnet_recv(bs) >= BNET_SIGNAL && ++guard < 1000) {
  }
  bnet_close(bs);
  return nullptr;
}

// The port of a listener started once for the whole run, with a 1-second first-message limit.
int listener_port() {
  static int port = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    int p = ntohs(a.sin_port);
    dlist* addrs = nullptr;
    char err[256];
    if (!add_address(&addrs, IPADDR::R_MULTIPLE, p, AF_INET, "127.0.0.1", "", err, sizeof(err))) abort();
    // Never destroyed: the detached listener runs on while the process exits.
    workq_t* wq = new workq_t;
    std::thread([addrs, wq] { bnet_thread_server_timed(addrs, 2, wq, reader, 1); }).detach();
    return p;
  }();
  return port;
}

int connect_listener() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(listener_port()));
  for (int tries = 0; tries < 200; tries++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    close(fd);
    usleep(10000);
  }
  abort();  // the listener never started
}

void send_all(int fd, const uint8_t* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    ssize_t w = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

// The first byte says where the rest is cut in two sends with a pause between (a first
// message that arrives in pieces); then the peer ends its side and waits until the
// listener or its worker has closed the connection.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int fd = connect_listener();
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (size > 0) {
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    const size_t cut = data[0] % (n + 1);
    send_all(fd, body, cut);
    if (cut < n) {
      usleep(1000);
      send_all(fd, body + cut, n - cut);
    }
  }
  shutdown(fd, SHUT_WR);
  char buf[512];
  while (recv(fd, buf, sizeof(buf), 0) > 0) {
  }
  close(fd);
  return 0;
}
