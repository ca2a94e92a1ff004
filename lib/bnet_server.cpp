// Threaded listener: listen sockets, a first-message filter and hand-off to a work queue.
#include "lib/bnet_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/address_conf.h"
#include "lib/compat_net.h"
#include "lib/bnet.h"
#include "lib/bsock.h"
#include "lib/message.h"

namespace {

struct Server {
  workq_t* wq;
  int wake_fd;  // write end of the server's wake pipe
};

// The running servers. Never destroyed: a detached listener thread may still
// unregister itself while the process runs its exit-time destructors.
struct Registry {
  std::mutex lock;
  std::vector<Server> servers;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// A lower limit from the tests' environment variable, or `limit`.
int limit_from_env(int limit) {
  const char* v = getenv("WYVORN_TEST_NET_LIMIT_SECONDS");
  int n = v ? atoi(v) : 0;
  return n > 0 && n < limit ? n : limit;
}

struct Pending {
  BSOCK* bs;
  int64_t deadline_ms;
  // Part of the first message is in and poll cannot be told to wait for the
  // rest (no low-water mark): left out of poll, looked at every kRecheckMs.
  bool parked = false;
};

// How often a parked connection is looked at again.
constexpr int64_t kRecheckMs = 50;

// A first message longer than this is refused: the greetings that open a conversation
// are far shorter, and a longer one could not be held back until it is whole.
constexpr int32_t kFirstMessageMax = 16384;

// Connections of a listener turned away, reported together at most once a minute so
// that a flood cannot flood the log as well.
struct Refusals {
  static constexpr int64_t kEveryMs = 60000;
  int evicted = 0;     // silent, closed to make room for a newer connection
  int too_long = 0;    // first message announced longer than kFirstMessageMax
  int queue_full = 0;  // first message in, but no room to wait for a worker
  int silent = 0;      // no whole first message within the limit
  int64_t next_report_ms = 0;

  bool any() const { return evicted || too_long || queue_full || silent; }

  // Reports what was counted when the last report is old enough.
  void report(int64_t now, int first_secs) {
    if (!any() || now < next_report_ms) return;
    Emsg(MSG_WARNING, 0,
         "Listener turned connections away: %d silent ones closed to make room, %d with a first "
         "message over %d bytes, %d with no room to wait for a worker, %d without a first "
         "message within %d seconds.\n",
         evicted, too_long, (int)kFirstMessageMax, queue_full, silent, first_secs);
    *this = Refusals{};
    next_report_ms = now + kEveryMs;
  }
};

// Connections whose deadline passed while they waited in a work queue; counted by the
// worker or listener that disposed of them, reported by a listener.
std::atomic<int> g_expired_in_queue{0};

void drop_expired(void* item) {
  auto* bs = static_cast<BSOCK*>(item);
  Dmsg(50, "Connection from %s:%d waited past its time for a worker; dropped\n", bs->host,
       bs->port);
  bnet_close(bs);
  g_expired_in_queue++;
}

enum class First { kWait, kReady, kTooLong, kPartial };

// Whether a connection that became readable holds its whole first message (or has
// ended, or sent a signal), so that a worker reading it cannot be stalled by a peer
// that sent only part of one. Otherwise the socket's low-water mark is raised to the
// bytes still missing, so that poll reports it again only once they are in; where
// sockets have no low-water mark, kPartial says the caller must look again itself.
First first_message_in(BSOCK* bs, short revents) {
  if (revents & (POLLERR | POLLNVAL)) return First::kReady;
  uint32_t hdr = 0;
  ssize_t r = recv(bs->fd, &hdr, sizeof(hdr), MSG_PEEK | MSG_DONTWAIT);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return First::kReady;
  }
  // A peer that has closed sends nothing more: what it sent is all a worker will read.
  const bool ended = (revents & (POLLHUP | POLLRDHUP)) != 0;
  int need = static_cast<int>(sizeof(hdr));
  if (r == static_cast<ssize_t>(sizeof(hdr))) {
    int32_t len = static_cast<int32_t>(ntohl(hdr));
    if (len < 0) return First::kReady;  // a signal: no body follows
    if (len > kFirstMessageMax) return First::kTooLong;
    need += len;
    int avail = 0;
    if (ioctl(bs->fd, FIONREAD, &avail) != 0 || avail >= need) return First::kReady;
  }
  if (ended) return First::kReady;
  if (!kSocketsHaveLowWaterMark) return First::kPartial;
  if (setsockopt(bs->fd, SOL_SOCKET, SO_RCVLOWAT, &need, sizeof(need)) != 0) return First::kReady;
  return First::kWait;
}

// Gives a connection to the workers with the ordinary low-water mark back; it may wait
// for one until `deadline_ms`.
void hand_over(workq_t* wq, BSOCK* bs, int64_t deadline_ms, Refusals* refused) {
  int one = 1;
  setsockopt(bs->fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
  int rc = workq_add_by(wq, bs, deadline_ms);
  if (rc == EAGAIN) {
    Dmsg(50, "No room in the work queue; refused %s:%d\n", bs->host, bs->port);
    refused->queue_full++;
    bnet_close(bs);
  } else if (rc != 0) {
    Emsg(MSG_ERROR, 0, "Could not add job to client queue.\n");
    bnet_close(bs);
  }
}

// Opens, binds and listens on every distinct address. False (all closed) on a failure.
bool open_listeners(dlist* addrs, std::vector<int>* out) {
  std::vector<const IPADDR*> seen;
  IPADDR* a;
  foreach_dlist(a, addrs) {
    bool dup = std::any_of(seen.begin(), seen.end(), [a](const IPADDR* b) {
      return a->get_sockaddr_len() == b->get_sockaddr_len() &&
             memcmp(a->get_sockaddr(), b->get_sockaddr(), a->get_sockaddr_len()) == 0;
    });
    if (dup) continue;
    seen.push_back(a);
    char host[64];
    a->get_address(host, sizeof(host));
    int fd = socket(a->get_family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
    // Separate IPv4 and IPv6 entries for the same port must not collide.
    if (ok && a->get_family() == AF_INET6) {
      ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == 0;
    }
    ok = ok && bind(fd, a->get_sockaddr(), a->get_sockaddr_len()) == 0 && listen(fd, SOMAXCONN) == 0;
    if (!ok) {
      int err = errno;
      Emsg(MSG_ERROR, 0, "Cannot listen on %s port %d: ERR=%s\n", host, a->get_port_host_order(),
           strerror(err));
      if (fd >= 0) sock_close(fd);
      for (int l : *out) sock_close(l);
      out->clear();
      return false;
    }
    Dmsg(100, "Listening on %s port %d\n", host, a->get_port_host_order());
    out->push_back(fd);
  }
  if (out->empty()) {
    Emsg(MSG_ERROR, 0, "No listen address given.\n");
    return false;
  }
  return true;
}

// Accepts what is waiting on one listen socket; a full room of pending connections
// makes way by closing its oldest. Returns false when descriptors ran out.
bool accept_all(int lfd, std::vector<Pending>* pending, int first_ms, Refusals* refused) {
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Emsg(MSG_WARNING, 0, "Cannot accept connection: ERR=%s\n", strerror(errno));
        return false;
      }
      return true;  // EAGAIN: nothing more
    }
    char host[64];
    sockaddr_to_ascii(reinterpret_cast<sockaddr*>(&sa), host, sizeof(host));
    int port = sockaddr_get_port(reinterpret_cast<sockaddr*>(&sa));
    if (pending->size() >= static_cast<size_t>(BNET_MAX_PENDING)) {
      // Pending connections are kept in the order they came: the front is the oldest.
      BSOCK* old = pending->front().bs;
      Dmsg(50, "Too many silent connections; closed %s:%d for %s:%d\n", old->host, old->port,
           host, port);
      bnet_close(old);
      pending->erase(pending->begin());
      refused->evicted++;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    BSOCK* bs = init_bsock(nullptr, fd, "client", host, port, reinterpret_cast<sockaddr*>(&sa), len);
    pending->push_back({bs, workq_clock_ms() + first_ms});
  }
}

}  // namespace

int bnet_first_message_seconds() { return limit_from_env(BNET_FIRST_MESSAGE_SECONDS); }

int bnet_handshake_seconds() { return limit_from_env(BNET_HANDSHAKE_SECONDS); }

bool bnet_thread_server(dlist* addrs, int max_clients, workq_t* client_wq,
                        void* (*handle_client_request)(void* bsock)) {
  return bnet_thread_server_timed(addrs, max_clients, client_wq, handle_client_request,
                                  bnet_first_message_seconds());
}

bool bnet_thread_server_timed(dlist* addrs, int max_clients, workq_t* client_wq,
                              void* (*handle_client_request)(void* bsock), int first_message_secs) {
  // Registered before listening, so that a peer that got in can always stop the server.
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Emsg(MSG_ERROR, 0, "Cannot create the listener's pipe: ERR=%s\n", strerror(errno));
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().servers.push_back({client_wq, wake[1]});
  }
  auto unregister = [&] {
    std::lock_guard<std::mutex> guard(registry().lock);
    std::vector<Server>& servers = registry().servers;
    servers.erase(std::remove_if(servers.begin(), servers.end(),
                                 [client_wq](const Server& s) { return s.wq == client_wq; }),
                  servers.end());
    sock_close(wake[0]);
    sock_close(wake[1]);
  };
  std::vector<int> lfds;
  if (!addrs || !open_listeners(addrs, &lfds)) {
    unregister();
    return false;
  }
  int rc = workq_init_sessions(client_wq, max_clients, BNET_HANDSHAKE_WORKERS, BNET_MAX_QUEUED,
                               handle_client_request, drop_expired);
  if (rc != 0) {
    Emsg(MSG_ERROR, 0, "Could not init client queue: ERR=%s\n", strerror(rc));
    for (int l : lfds) sock_close(l);
    unregister();
    return false;
  }
  const int first_ms = first_message_secs * 1000;
  std::vector<Pending> pending;
  Refusals refused;
  int64_t accept_paused_until = 0;
  std::vector<pollfd> pfds;
  for (;;) {
    int64_t now = workq_clock_ms();
    bool accepting = now >= accept_paused_until;
    pfds.clear();
    pfds.push_back({wake[0], POLLIN, 0});
    if (accepting) {
      for (int l : lfds) pfds.push_back({l, POLLIN, 0});
    }
    const size_t first_pending = pfds.size();
    int64_t next = accepting ? -1 : accept_paused_until;
    auto wake_by = [&next](int64_t t) {
      if (next < 0 || t < next) next = t;
    };
    for (const auto& p : pending) {
      if (p.parked) {
        wake_by(now + kRecheckMs);
      } else {
        pfds.push_back({p.bs->fd, POLLIN | POLLRDHUP, 0});
      }
      wake_by(p.deadline_ms);
    }
    // Queued connections pass their deadline without a wake-up of their own.
    if (workq_pending(client_wq) > 0) wake_by(now + 1000);
    if (refused.any()) wake_by(refused.next_report_ms);
    int timeout = next < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next - now));
    int n = poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      Emsg(MSG_ERROR, 0, "Error in poll on the listen sockets: ERR=%s\n", strerror(errno));
      break;
    }
    if (n > 0 && pfds[0].revents) break;  // stop requested
    now = workq_clock_ms();
    // Connections whose first message is in (or that hung up) go to a worker; those still
    // without one past their time go, as do those announcing more than any greeting.
    std::vector<Pending> still;
    size_t slot = first_pending;
    for (size_t i = 0; i < pending.size(); i++) {
      const Pending& p = pending[i];
      short ev = 0;
      if (p.parked) {
        pollfd one = {p.bs->fd, POLLIN | POLLRDHUP, 0};
        if (poll(&one, 1, 0) > 0) ev = one.revents;
      } else {
        ev = n > 0 ? pfds[slot].revents : 0;
        slot++;
      }
      First first = ev ? first_message_in(p.bs, ev) : First::kWait;
      if (first == First::kReady) {
        hand_over(client_wq, p.bs, p.deadline_ms, &refused);
      } else if (first == First::kTooLong) {
        Dmsg(50, "Connection from %s:%d announced a first message over %d bytes; closed\n",
             p.bs->host, p.bs->port, (int)kFirstMessageMax);
        refused.too_long++;
        bnet_close(p.bs);
      } else if (now >= p.deadline_ms) {
        Dmsg(50, "Connection from %s:%d sent no whole message within %d seconds; dropped\n",
             p.bs->host, p.bs->port, first_message_secs);
        refused.silent++;
        bnet_close(p.bs);
      } else {
        still.push_back(p);
        if (first == First::kPartial) still.back().parked = true;
      }
    }
    pending.swap(still);
    if (accepting && n > 0) {
      for (size_t i = 0; i < lfds.size(); i++) {
        if (pfds[1 + i].revents && !accept_all(lfds[i], &pending, first_ms, &refused)) {
          accept_paused_until = now + 1000;  // out of descriptors: let some close first
        }
      }
    }
    workq_expire(client_wq);
    refused.silent += g_expired_in_queue.exchange(0);
    refused.report(now, first_message_secs);
  }
  for (int l : lfds) sock_close(l);
  for (const auto& p : pending) bnet_close(p.bs);
  unregister();
  workq_destroy(client_wq);
  return true;
}

bool bnet_stop_thread_server(workq_t* client_wq) {
  std::lock_guard<std::mutex> guard(registry().lock);
  for (const auto& s : registry().servers) {
    if (s.wq == client_wq) {
      char c = 1;
      ssize_t w = sock_write(s.wake_fd, &c, 1);
      (void)w;
      return true;
    }
  }
  return false;
}
