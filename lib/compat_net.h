// Closing, reading and writing a socket descriptor: on Linux the plain
// descriptor calls; on Windows a socket is not a C runtime descriptor, so
// these go to Winsock (lib/compat_net_win32.h). Use them for sockets only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#ifdef _WIN32
#include "lib/compat_net_win32.h"
inline int sock_close(int fd) { return compat_close(fd); }
inline ssize_t sock_read(int fd, void* buf, size_t n) { return compat_read(fd, buf, n); }
inline ssize_t sock_write(int fd, const void* buf, size_t n) { return compat_write(fd, buf, n); }
#else
inline int sock_close(int fd) { return close(fd); }
inline ssize_t sock_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
inline ssize_t sock_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
#endif

// Whether a socket's receive low-water mark (SO_RCVLOWAT) holds poll back
// until that many bytes are in. Windows has no such option: there a caller
// that waits for a given amount looks at FIONREAD again from time to time.
#ifdef _WIN32
constexpr bool kSocketsHaveLowWaterMark = false;
#else
constexpr bool kSocketsHaveLowWaterMark = true;
#endif
