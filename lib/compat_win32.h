// The POSIX calls of the daemons that the Windows C runtime lacks, for the
// Windows build only: the build includes this file first in every source
// (see the top CMakeLists.txt), and the headers of lib/compat/win32/ stand
// in for the POSIX headers Windows has not got. On Linux nothing here is
// used. Everything declared here is implemented in lib/compat_win32.cpp.
#pragma once
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// open() flags Windows has no use for: no symbolic links are followed by the
// C runtime's open, and handles are not inherited unless asked for.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x4000000
#endif

// No medium in the drive (the tape binding's error); outside the C
// runtime's numbers.
#ifndef ENOMEDIUM
#define ENOMEDIUM 200
#endif
// Wrong medium type (a volume whose labels are of another kind).
#ifndef EMEDIUMTYPE
#define EMEDIUMTYPE 201
#endif

// File types and mode bits a Windows stat never reports.
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0140000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#endif
#ifndef S_ISUID
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000
#endif

// Signal numbers of the terminate set and of the process kills (the values
// of Linux, for messages; Windows raises none of them).
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGUSR2
#define SIGUSR2 12
#endif
#ifndef SIGPIPE
#define SIGPIPE 13
#endif

// Windows has no numeric user and group ids; the types exist for the
// callers' declarations.
typedef int uid_t;
typedef int gid_t;

// Thread-safe time conversions: the C runtime's _s forms with POSIX argument order.
struct tm* localtime_r(const time_t* t, struct tm* out);
struct tm* gmtime_r(const time_t* t, struct tm* out);

// Positioned reads and writes on a C runtime descriptor; the file position
// is left where it was. -1 with errno on failure.
ssize_t pread(int fd, void* buf, size_t n, off_t off);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off);

// Flushes a descriptor's file to disk (FlushFileBuffers). 0, or -1 with errno.
int fsync(int fd);

// Windows has no symbolic links in the C runtime: lstat is stat.
int lstat(const char* path, struct stat* st);

// Reads a line as POSIX getline does (the buffer grows with realloc).
ssize_t getline(char** line, size_t* cap, FILE* fp);

// The name of error number `e` ("ENOENT"...), null for an unknown one; and
// the description of signal `sig`, null for an unknown one.
const char* strerrordesc_np(int e);
const char* sigdescr_np(int sig);

// Ends process `pid` (any signal but 0 ends it; 0 only checks that it runs).
// 0, or -1 with errno ESRCH (no such process; also for a negative pid, as
// Windows has no process groups) or EPERM.
int kill(int pid, int sig);

// Advisory whole-file locks (LockFileEx): LOCK_EX, LOCK_SH, LOCK_UN, LOCK_NB.
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
int flock(int fd, int op);

// There is one account per process and no numeric ids: every id is 0.
inline uid_t geteuid() { return 0; }
inline uid_t getuid() { return 0; }
inline gid_t getegid() { return 0; }
inline gid_t getgid() { return 0; }

// Windows files carry no POSIX mode: fchmod keeps the file as the folder's
// permissions made it and reports success.
inline int fchmod(int, mode_t) { return 0; }

// The canonical absolute form of an existing `path`, with "/" separators
// (malloc'ed, as POSIX realpath with a null buffer); null with errno ENOENT
// when it does not exist. `resolved` must be null.
char* realpath(const char* path, char* resolved);

// Formats into a malloc'ed string: its length, or -1.
int vasprintf(char** out, const char* fmt, va_list ap);
int asprintf(char** out, const char* fmt, ...);

// Waits for ever: the daemon ends through its terminate routine (exit()).
int pause();

// Renames `from` to `to` in one step, replacing a file already named `to`
// as POSIX rename does (the C runtime's rename refuses an existing target),
// and returns only once the change is on disk: a file written beside its
// target then renamed leaves the old or the new file, never neither.
// 0, or -1 with errno.
int compat_rename(const char* from, const char* to);
#define rename compat_rename

// Makes and opens a new file from `tmpl`, whose last six characters are
// "XXXXXX" and are replaced by the name made, as POSIX mkostemp does; the
// flags may hold O_CLOEXEC (the handle is then not inherited). Never opens
// a file that already exists. The descriptor, or -1 with errno.
int mkostemp(char* tmpl, int flags);

// The computer's name (Winsock's gethostname, without Winsock in every source).
int compat_gethostname(char* name, size_t len);
#define gethostname compat_gethostname

// A condition wait until `abstime` on `clock` (CLOCK_MONOTONIC or
// CLOCK_REALTIME): winpthreads waits on the real-time clock, so a monotonic
// deadline is converted at the call.
#include <pthread.h>
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime);

// A descriptor standing for an open directory stream, for fstatat() of
// names in it (the C runtime has no directory descriptors).
#include <dirent.h>
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x100
#endif
int dirfd(DIR* d);
int fstatat(int dirfd, const char* name, struct stat* st, int flags);

#endif  // _WIN32
