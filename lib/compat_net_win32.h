// Winsock in the shape of the POSIX socket calls the daemons make, for the
// Windows build only (the headers of lib/compat/win32/ include it). Socket
// handles are kept in int descriptors, as the callers do; failures set errno
// to the POSIX value of the Winsock error, so that callers test EINTR,
// EINPROGRESS, EAGAIN... as on Linux. Winsock is started before main().
// Implemented in lib/compat_net_win32.cpp.
#pragma once
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <sys/types.h>

#include "lib/compat_win32.h"

// windows.h names a wait result WAIT_TIMEOUT; the daemons use the name for
// their own wait results, and the Windows layer does not need the macro.
#undef WAIT_TIMEOUT

#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
// Winsock never raises SIGPIPE; a read of a closed socket is an error there.
#define MSG_NOSIGNAL 0
// Only meaningful together with MSG_PEEK here (see compat_recv). The calls
// below are function-like macros, so that members of the same name (a
// device's poll flag) are left alone.
#define MSG_DONTWAIT 0x40000
#define SOCK_NONBLOCK 0x800
#define SOCK_CLOEXEC 0x80000
#define POLLRDHUP 0
#ifndef F_GETFL
#define F_GETFL 3
#define F_SETFL 4
#endif

struct iovec {
  void* iov_base;
  size_t iov_len;
};
struct msghdr {
  void* msg_name;
  int msg_namelen;
  struct iovec* msg_iov;
  size_t msg_iovlen;
  void* msg_control;
  size_t msg_controllen;
  int msg_flags;
};
typedef unsigned long nfds_t;
typedef unsigned short sa_family_t;

// The service entry `name` of protocol `proto` copied into `buf` (POSIX
// reentrant form); 0 with *res null when there is none.
int getservbyname_r(const char* name, const char* proto, struct servent* out, char* buf, size_t len,
                    struct servent** res);

// The POSIX value of Winsock error `wsa` (WSAEWOULDBLOCK is EAGAIN; for a
// connect in progress compat_connect gives EINPROGRESS).
int compat_errno_of(int wsa);

// The calls; each returns what its POSIX namesake returns, errno set on
// failure. compat_socket takes SOCK_NONBLOCK (and ignores SOCK_CLOEXEC:
// socket handles are not inherited by the programs the daemons start).
int compat_socket(int family, int type, int proto);
int compat_connect(int fd, const struct sockaddr* sa, socklen_t len);
int compat_accept4(int fd, struct sockaddr* sa, socklen_t* len, int flags);
ssize_t compat_recv(int fd, void* buf, size_t n, int flags);
ssize_t compat_sendmsg(int fd, const struct msghdr* mh, int flags);
int compat_setsockopt(int fd, int level, int opt, const void* val, socklen_t len);
int compat_getsockopt(int fd, int level, int opt, void* val, socklen_t* len);
int compat_shutdown(int fd, int how);
// A poll entry in POSIX shape: the socket in an int descriptor, as the
// callers keep it (Winsock's own pollfd holds a SOCKET, which an int does
// not convert to without narrowing).
struct compat_pollfd {
  int fd;
  short events;
  short revents;
};
#define pollfd compat_pollfd
int compat_poll(struct compat_pollfd* fds, nfds_t n, int ms);
// F_GETFL/F_SETFL with O_NONBLOCK on a socket.
int compat_fcntl(int fd, int cmd, ...);
// FIONREAD on a socket.
int compat_ioctl(int fd, unsigned long req, int* arg);
// A connected loopback socket pair standing in for pipe2() where the read
// end is polled with sockets (the listener's wake-up).
int compat_pipe2(int fds[2], int flags);
// Closes a socket; any other descriptor goes to the C runtime's close().
int compat_close(int fd);
// Reads or writes a socket (the wake-up pair) or a C runtime descriptor.
ssize_t compat_read(int fd, void* buf, size_t n);
ssize_t compat_write(int fd, const void* buf, size_t n);

#define socket(...) compat_socket(__VA_ARGS__)
#define connect(...) compat_connect(__VA_ARGS__)
#define accept4(...) compat_accept4(__VA_ARGS__)
#define recv(...) compat_recv(__VA_ARGS__)
#define sendmsg(...) compat_sendmsg(__VA_ARGS__)
#define setsockopt(...) compat_setsockopt(__VA_ARGS__)
#define getsockopt(...) compat_getsockopt(__VA_ARGS__)
#define shutdown(...) compat_shutdown(__VA_ARGS__)
#define poll(...) compat_poll(__VA_ARGS__)
#define fcntl(...) compat_fcntl(__VA_ARGS__)
#define ioctl(...) compat_ioctl(__VA_ARGS__)
#define pipe2(...) compat_pipe2(__VA_ARGS__)

#endif  // _WIN32
