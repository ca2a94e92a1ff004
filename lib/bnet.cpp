// Outgoing connections with retries, time limits and job cancellation, and address texts.
#include "lib/bnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/compat_net.h"
#include "lib/jcr.h"
#include "lib/message.h"

namespace {

// Connects one address within ms milliseconds. Returns the socket, or -1 with errno.
int connect_one(const addrinfo* ai, int ms) {
  // Non-blocking, so that connect returns at once and poll can bound the wait.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (r < 0 && errno == EINPROGRESS) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    do {
      r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      sock_close(fd);
      // Set after the close, which may itself change errno; the caller builds its message from it.
      errno = ETIMEDOUT;
      return -1;
    }
    // poll only tells that the attempt has ended, not how; SO_ERROR holds the outcome.
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0 || soerr != 0) {
      int err = r < 0 ? errno : soerr;
      sock_close(fd);
      // Guards against failing with errno 0, which would read as success in the message.
      errno = err ? err : ECONNREFUSED;
      return -1;
    }
  } else if (r < 0) {
    int err = errno;
    sock_close(fd);
    errno = err;
    return -1;
  }
  // Back to blocking mode, since non-blocking was wanted only for the timed connect.
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // Every message is one write; waiting for more data would only add latency to the
  // short command and reply lines.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  return fd;
}

}  // namespace

char* sockaddr_to_ascii(const sockaddr* sa, char* buf, int len) {
  if (len <= 0) return buf;
  const void* a = nullptr;
  if (sa->sa_family == AF_INET) a = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) a = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  // A buffer too short for the address also ends in "*unknown*", cut to len.
  if (!a || !inet_ntop(sa->sa_family, a, buf, static_cast<socklen_t>(len))) {
    snprintf(buf, static_cast<size_t>(len), "*unknown*");
  }
  return buf;
}

int sockaddr_get_port(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  }
  return 0;
}

// Works in rounds: resolve the host, try its addresses in order, then wait. `why` keeps only the
// latest failure, so the messages name the last address tried.
BSOCK* bnet_connect(JCR* jcr, int retry_interval, utime_t max_retry_time, const char* name,
                    const char* host, const char* service, int port, int verbose) {
  if (!name) name = "peer";
  if (!host || !*host) {
    Qmsg(jcr, MSG_FATAL, 0, "Unable to connect to %s: no host name given.\n", name);
    return nullptr;
  }
  // With zero the wait loop would not sleep, and rounds would follow each other without a pause.
  if (retry_interval < 1) retry_interval = 1;
  char portbuf[16];
  snprintf(portbuf, sizeof(portbuf), "%d", port);
  const char* svc = service && *service ? service : portbuf;
  time_t start = time(nullptr);
  std::string why;
  for (;;) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A port number is already decimal text, so no service name lookup is needed.
    hints.ai_flags = service && *service ? 0 : AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(host, svc, &hints, &res);
    if (gai != 0) {
      // A failed lookup counts as a failed round and is retried, as the name is resolved afresh
      // each time.
      why = std::string("cannot resolve host: ") + gai_strerror(gai);
    } else {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        // With a limit of 300 seconds, 10 elapsed leaves 290000 ms, cut to 60000; 298 elapsed
        // leaves 2000, raised to 5000. The call can therefore outlast max_retry_time.
        long left_ms = (static_cast<long>(max_retry_time) - (time(nullptr) - start)) * 1000;
        // Each address gets at least a few seconds, even in the last round.
        int ms = static_cast<int>(left_ms > 5000 ? (left_ms > 60000 ? 60000 : left_ms) : 5000);
        int fd = connect_one(ai, ms);
        if (fd >= 0) {
          // Must come before freeaddrinfo, because ai points into that list. The port is taken
          // from the address, so it is right even when a service name chose it.
          BSOCK* bs = init_bsock(jcr, fd, name, host, sockaddr_get_port(ai->ai_addr), ai->ai_addr,
                                 ai->ai_addrlen);
          freeaddrinfo(res);
          return bs;
        }
        why = strerror(errno);
      }
      freeaddrinfo(res);
    }
    if (jcr && job_canceled(jcr)) break;
    // Stops when the next round would start too late: 25 seconds elapsed plus an interval of 10
    // exceeds a limit of 30. A limit of 0 gives exactly one round.
    if (time(nullptr) - start + retry_interval > max_retry_time) break;
    if (verbose) {
      Qmsg(jcr, MSG_WARNING, 0, "Could not connect to %s on %s:%d. ERR=%s\nRetrying ...\n", name,
           host, port, why.c_str());
    }
    // Sleep in steps, so that a canceled job stops waiting promptly.
    for (int i = 0; i < retry_interval; i++) {
      if (jcr && job_canceled(jcr)) break;
      sleep(1);
    }
    // The break above leaves only the sleep loop; this one ends the retries.
    if (jcr && job_canceled(jcr)) break;
  }
  // Cancellation ends here too, so a canceled job also gets the fatal message.
  Qmsg(jcr, MSG_FATAL, 0, "Unable to connect to %s on %s:%d. ERR=%s\n", name, host, port,
       why.c_str());
  return nullptr;
}
