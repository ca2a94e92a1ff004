// Winsock in POSIX shape (see lib/compat_net_win32.h).
#ifdef _WIN32
#include "lib/compat_net_win32.h"

#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#undef socket
#undef connect
#undef accept4
#undef recv
#undef sendmsg
#undef setsockopt
#undef getsockopt
#undef shutdown
#undef poll
#undef fcntl
#undef ioctl
#undef pipe2

namespace {

// Winsock is started once for the process, before main().
struct WinsockStart {
  WinsockStart() {
    WSADATA d;
    if (WSAStartup(MAKEWORD(2, 2), &d) != 0) abort();
  }
} g_winsock_start;

// The descriptors that are sockets (compat_close/read/write tell them from
// C runtime descriptors by this set).
std::mutex g_sockets_mutex;
std::set<int> g_sockets;

int remember(SOCKET s) {
  if (s == INVALID_SOCKET) return -1;
  int fd = static_cast<int>(s);
  std::lock_guard<std::mutex> g(g_sockets_mutex);
  g_sockets.insert(fd);
  return fd;
}

bool is_socket(int fd) {
  std::lock_guard<std::mutex> g(g_sockets_mutex);
  return g_sockets.count(fd) != 0;
}

int fail() {
  errno = compat_errno_of(WSAGetLastError());
  return -1;
}

SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

}  // namespace

int compat_errno_of(int wsa) {
  switch (wsa) {
    case WSAEINTR: return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK: return EBADF;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAENOPROTOOPT: return ENOPROTOOPT;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case 0: return 0;
    default: return EIO;
  }
}

int compat_socket(int family, int type, int proto) {
  bool nonblocking = (type & SOCK_NONBLOCK) != 0;
  type &= ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  SOCKET s = WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail();
  if (nonblocking) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  return remember(s);
}

int compat_connect(int fd, const struct sockaddr* sa, socklen_t len) {
  if (::connect(sock(fd), sa, len) == 0) return 0;
  int wsa = WSAGetLastError();
  // A non-blocking connect under way is EINPROGRESS in POSIX.
  errno = wsa == WSAEWOULDBLOCK ? EINPROGRESS : compat_errno_of(wsa);
  return -1;
}

int compat_accept4(int fd, struct sockaddr* sa, socklen_t* len, int flags) {
  SOCKET s = ::accept(sock(fd), sa, len);
  if (s == INVALID_SOCKET) return fail();
  // An accepted socket takes over its listener's non-blocking mode: it is
  // made blocking unless SOCK_NONBLOCK is asked for.
  u_long on = (flags & SOCK_NONBLOCK) ? 1 : 0;
  ioctlsocket(s, FIONBIO, &on);
  return remember(s);
}

ssize_t compat_recv(int fd, void* buf, size_t n, int flags) {
  if (flags & MSG_DONTWAIT) {
    // Winsock has no per-call non-blocking flag: a socket with nothing to
    // read gives EAGAIN without blocking.
    flags &= ~MSG_DONTWAIT;
    WSAPOLLFD p = {sock(fd), POLLRDNORM, 0};
    int r = WSAPoll(&p, 1, 0);
    if (r < 0) return fail();
    if (r == 0) {
      errno = EAGAIN;
      return -1;
    }
  }
  int len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
  int r = ::recv(sock(fd), static_cast<char*>(buf), len, flags);
  return r == SOCKET_ERROR ? fail() : r;
}

ssize_t compat_sendmsg(int fd, const struct msghdr* mh, int flags) {
  std::vector<WSABUF> bufs(mh->msg_iovlen);
  for (size_t i = 0; i < mh->msg_iovlen; i++) {
    bufs[i].buf = static_cast<CHAR*>(mh->msg_iov[i].iov_base);
    bufs[i].len = static_cast<ULONG>(mh->msg_iov[i].iov_len);
  }
  DWORD sent = 0;
  if (WSASend(sock(fd), bufs.data(), static_cast<DWORD>(bufs.size()), &sent, static_cast<DWORD>(flags),
              nullptr, nullptr) != 0) {
    return fail();
  }
  return static_cast<ssize_t>(sent);
}

int compat_setsockopt(int fd, int level, int opt, const void* val, socklen_t len) {
  // SO_REUSEADDR lets a second program take a port that is in use on
  // Windows; rebinding a port in TIME_WAIT needs nothing there. Exclusive
  // use is what a listener asking for SO_REUSEADDR means.
  if (level == SOL_SOCKET && opt == SO_REUSEADDR) opt = SO_EXCLUSIVEADDRUSE;
  if (::setsockopt(sock(fd), level, opt, static_cast<const char*>(val), len) != 0) return fail();
  return 0;
}

int compat_getsockopt(int fd, int level, int opt, void* val, socklen_t* len) {
  if (::getsockopt(sock(fd), level, opt, static_cast<char*>(val), len) != 0) return fail();
  // SO_ERROR holds a Winsock code; callers test POSIX ones.
  if (level == SOL_SOCKET && opt == SO_ERROR && *len >= static_cast<socklen_t>(sizeof(int))) {
    int* e = static_cast<int*>(val);
    *e = compat_errno_of(*e);
  }
  return 0;
}

int compat_shutdown(int fd, int how) {
  SOCKET s = sock(fd);
  if (::shutdown(s, how) != 0) return fail();
  // Winsock leaves a read blocked in another thread waiting for the peer;
  // POSIX ends it when the receive side is shut. Cancelling the socket's
  // pending calls gives the same: the read fails at once.
  if (how != SD_SEND) CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
  return 0;
}

int compat_poll(struct compat_pollfd* fds, nfds_t n, int ms) {
  // WSAPoll refuses POLLPRI and the output-only bits in events.
  std::vector<WSAPOLLFD> w(n);
  for (nfds_t i = 0; i < n; i++) {
    short asked = fds[i].events;
    w[i].fd = sock(fds[i].fd);
    w[i].events = static_cast<short>(asked & (POLLRDNORM | POLLRDBAND | POLLWRNORM));
    if (asked & POLLIN) w[i].events |= POLLRDNORM;
    if (asked & POLLOUT) w[i].events |= POLLWRNORM;
    w[i].revents = 0;
  }
  int r = WSAPoll(w.data(), static_cast<ULONG>(n), ms);
  for (nfds_t i = 0; i < n; i++) fds[i].revents = w[i].revents;
  return r == SOCKET_ERROR ? fail() : r;
}

int compat_fcntl(int fd, int cmd, ...) {
  if (cmd == F_GETFL) return 0;  // Winsock cannot tell the mode; callers only clear or set O_NONBLOCK.
  if (cmd == F_SETFL) {
    va_list ap;
    va_start(ap, cmd);
    int fl = va_arg(ap, int);
    va_end(ap);
    u_long on = (fl & O_NONBLOCK) ? 1 : 0;
    return ioctlsocket(sock(fd), FIONBIO, &on) == 0 ? 0 : fail();
  }
  errno = EINVAL;
  return -1;
}

int compat_ioctl(int fd, unsigned long req, int* arg) {
  u_long v = 0;
  if (ioctlsocket(sock(fd), static_cast<long>(req), &v) != 0) return fail();
  *arg = static_cast<int>(v);
  return 0;
}

int compat_pipe2(int fds[2], int flags) {
  SOCKET l = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (l == INVALID_SOCKET) return fail();
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int alen = sizeof(a);
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(l, 1) == 0 &&
            ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen) == 0;
  if (ok) {
    c = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    ok = c != INVALID_SOCKET && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  if (ok) {
    s = ::accept(l, nullptr, nullptr);
    ok = s != INVALID_SOCKET;
  }
  int err = WSAGetLastError();
  closesocket(l);
  if (!ok) {
    if (c != INVALID_SOCKET) closesocket(c);
    errno = compat_errno_of(err);
    return -1;
  }
  if (flags & O_NONBLOCK) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    ioctlsocket(c, FIONBIO, &on);
  }
  fds[0] = remember(s);
  fds[1] = remember(c);
  return 0;
}

int getservbyname_r(const char* name, const char* proto, struct servent* out, char* buf, size_t len,
                    struct servent** res) {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  *res = nullptr;
  const servent* se = ::getservbyname(name, proto);
  if (!se) return 0;
  size_t n = strlen(se->s_name) + 1;
  if (n > len) return ERANGE;
  memcpy(buf, se->s_name, n);
  *out = {};
  out->s_name = buf;
  out->s_port = se->s_port;
  *res = out;
  return 0;
}

int compat_close(int fd) {
  {
    std::lock_guard<std::mutex> g(g_sockets_mutex);
    if (g_sockets.erase(fd) == 0) return _close(fd);
  }
  return closesocket(sock(fd)) == 0 ? 0 : fail();
}

ssize_t compat_read(int fd, void* buf, size_t n) {
  if (!is_socket(fd)) return _read(fd, buf, static_cast<unsigned>(n));
  return compat_recv(fd, buf, n, 0);
}

ssize_t compat_write(int fd, const void* buf, size_t n) {
  if (!is_socket(fd)) return _write(fd, buf, static_cast<unsigned>(n));
  int r = ::send(sock(fd), static_cast<const char*>(buf), static_cast<int>(n), 0);
  return r == SOCKET_ERROR ? fail() : r;
}
#endif  // _WIN32
