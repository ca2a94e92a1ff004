// The POSIX calls the Windows C runtime lacks (see lib/compat_win32.h and the
// stand-in headers of lib/compat/win32/).
#ifdef _WIN32
#include "lib/compat_win32.h"

#include <windows.h>

#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <wordexp.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {
// Files are opened in binary mode, as on POSIX: a volume, a pid file or a
// configuration is bytes, never text with CR LF line ends.
struct BinaryFiles {
  // Runs during static initialisation, before main(), and changes the C runtime's default, so an
  // fopen() or open() that names neither text nor binary mode gets binary.
  BinaryFiles() { _fmode = _O_BINARY; }
} g_binary_files;
}  // namespace

// localtime_s of this C runtime takes the result first and the time second, the reverse of the
// POSIX order, and returns an error number; a time it can't convert therefore comes back as null.
struct tm* localtime_r(const time_t* t, struct tm* out) { return localtime_s(out, t) == 0 ? out : nullptr; }

struct tm* gmtime_r(const time_t* t, struct tm* out) { return gmtime_s(out, t) == 0 ? out : nullptr; }

namespace {

// Sets errno from the last Windows error of a file call.
void errno_from_last_error() {
  // Must run straight after the call that failed, because any Windows call in between may replace
  // the thread's last error. Codes without a case of their own become EIO.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED: errno = EACCES; break;
    case ERROR_INVALID_HANDLE: errno = EBADF; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    // EWOULDBLOCK is how flock() with LOCK_NB tells its caller that somebody else holds the lock.
    // A sharing violation met by another file call, such as compat_rename(), gives the same value.
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION: errno = EWOULDBLOCK; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: errno = ENOMEM; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    default: errno = EIO; break;
  }
}

// Borrows the Windows handle behind a C runtime descriptor. The descriptor still owns it, so
// callers must not close it. On INVALID_HANDLE_VALUE errno is already EBADF and callers just
// return -1.
HANDLE handle_of(int fd) {
  intptr_t h = _get_osfhandle(fd);
  if (h == -1) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(h);
}

// A read or write at `off` through an OVERLAPPED offset. On a synchronous
// handle that still moves the file position, so the position is put back,
// as pread/pwrite leave it (not atomic against another thread using the same
// descriptor's position at once; the daemons do not).
ssize_t positioned(int fd, void* buf, size_t n, off_t off, bool write) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // Stays -1 when the descriptor can't seek, and the destructor below then leaves the position
  // alone. Being a destructor, it covers every return path, and it runs after
  // errno_from_last_error() has read the error code.
  const int64_t pos = _lseeki64(fd, 0, SEEK_CUR);
  struct PutBack {
    int fd;
    int64_t pos;
    ~PutBack() {
      if (pos >= 0) _lseeki64(fd, pos, SEEK_SET);
    }
  } put_back{fd, pos};
  OVERLAPPED ov = {};
  // The 64-bit offset travels in two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  DWORD done = 0;
  // One call moves at most 0x7FFFFFFF bytes, since Windows takes a 32-bit length. A larger request
  // comes back short, so callers must go by the returned count, as with POSIX pread and pwrite.
  DWORD len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(n);
  BOOL ok = write ? WriteFile(h, buf, len, &done, &ov) : ReadFile(h, buf, len, &done, &ov);
  if (!ok) {
    // With an OVERLAPPED offset, a read that starts at or past the end of the file fails with this
    // code instead of succeeding with no bytes. POSIX callers expect 0 there.
    if (!write && GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno_from_last_error();
    return -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t pread(int fd, void* buf, size_t n, off_t off) { return positioned(fd, buf, n, off, false); }

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return positioned(fd, const_cast<void*>(buf), n, off, true);
}

int fsync(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (!FlushFileBuffers(h)) {
    errno_from_last_error();
    return -1;
  }
  return 0;
}

int lstat(const char* path, struct stat* st) { return stat(path, st); }

// The caller owns *line and frees it, also after a failure. It may start as null with *cap 0; both
// are updated whenever the buffer grows, so the same pair can be passed again for the next line.
ssize_t getline(char** line, size_t* cap, FILE* fp) {
  if (!line || !cap || !fp) {
    errno = EINVAL;
    return -1;
  }
  size_t len = 0;
  for (;;) {
    int c = getc(fp);
    if (c == EOF) {
      // End of file counts as the end only when nothing was read; a last line without a newline is
      // still returned.
      if (len == 0) return -1;
      break;
    }
    // Keeps room for this character and the closing NUL. With a capacity of 128 the buffer grows
    // to 256 when len is 127, as 127 + 2 exceeds 128.
    if (len + 2 > *cap || !*line) {
      size_t want = *cap < 128 ? 128 : *cap * 2;
      char* grown = static_cast<char*>(realloc(*line, want));
      if (!grown) {
        // *line and *cap still describe the old buffer here, because realloc leaves it valid when
        // it fails.
        errno = ENOMEM;
        return -1;
      }
      *line = grown;
      *cap = want;
    }
    (*line)[len++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  (*line)[len] = '\0';
  return static_cast<ssize_t>(len);
}

const char* strerrordesc_np(int e) {
  const char* s = strerror(e);
  // strerror() returns text for unknown numbers too; they are told apart by its first 13
  // characters, the length of "Unknown error".
  return s && strncmp(s, "Unknown error", 13) != 0 ? s : nullptr;
}

const char* sigdescr_np(int sig) {
  switch (sig) {
    case SIGINT: return "Interrupt";
    case SIGTERM: return "Terminated";
    case SIGHUP: return "Hangup";
    case SIGQUIT: return "Quit";
    case SIGKILL: return "Killed";
    case SIGABRT: return "Aborted";
    case SIGSEGV: return "Segmentation fault";
    default: return nullptr;
  }
}

// A process ended here gets exit code 128 + sig, the number a POSIX shell reports for a death by
// signal: SIGTERM (15) gives 143. It ends at once, without running any handler or exit routine of
// its own.
int kill(int pid, int sig) {
  HANDLE p = OpenProcess(sig == 0 ? PROCESS_QUERY_LIMITED_INFORMATION : PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(pid));
  if (!p) {
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH;
    return -1;
  }
  bool ok = true;
  if (sig == 0) {
    DWORD code = 0;
    // A process object outlives its process while somebody holds a handle to it, so a successful
    // OpenProcess doesn't prove that it still runs; the exit code decides.
    ok = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    if (!ok) errno = ESRCH;
  } else if (!TerminateProcess(p, 128 + sig)) {
    ok = false;
    errno = EPERM;
  }
  CloseHandle(p);
  return ok ? 0 : -1;
}

int flock(int fd, int op) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED ov = {};
  BOOL ok;
  if (op & LOCK_UN) {
    // The range must be exactly the one that was locked: offset 0 from the zeroed OVERLAPPED and
    // the largest possible length. Change it here and in LockFileEx together, or unlocking fails.
    ok = UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  } else {
    DWORD flags = (op & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    // Without this flag LockFileEx blocks until the lock is free.
    if (op & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    ok = LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov);
  }
  if (!ok) {
    errno_from_last_error();
    return -1;
  }
  return 0;
}

char* realpath(const char* path, char* resolved) {
  if (resolved) {
    errno = EINVAL;
    return nullptr;
  }
  // A null buffer makes _fullpath allocate the result with malloc, which is why the caller can
  // free() it. It works on the text of the path alone, so the stat() below has to establish that
  // the file exists.
  char* full = _fullpath(nullptr, path, 0);
  if (!full) {
    errno = ENOENT;
    return nullptr;
  }
  struct stat st;
  if (stat(full, &st) != 0) {
    free(full);
    errno = ENOENT;
    return nullptr;
  }
  for (char* p = full; *p; p++) {
    if (*p == '\\') *p = '/';
  }
  return full;
}

int vasprintf(char** out, const char* fmt, va_list ap) {
  // Formatting happens twice, once to measure and once to write, and a va_list can be walked only
  // once, hence the copy. On failure *out is left untouched, so callers must test the result
  // before using it.
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return -1;
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!buf) return -1;
  vsnprintf(buf, static_cast<size_t>(n) + 1, fmt, ap);
  *out = buf;
  return n;
}

int asprintf(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vasprintf(out, fmt, ap);
  va_end(ap);
  return n;
}

int pause() {
  for (;;) Sleep(INFINITE);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, abstime);
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  // The time left on the monotonic clock is added to the real time now. With a deadline of 105.2
  // s, a monotonic clock at 100.5 s and a real clock at 1000.0 s, 4.7 s are left and the wait ends
  // at 1004.7 s.
  int64_t left = (int64_t(abstime->tv_sec) - mono.tv_sec) * 1000000000LL + (abstime->tv_nsec - mono.tv_nsec);
  // A deadline already past becomes "now", so the wait times out at once.
  if (left < 0) left = 0;
  int64_t at = int64_t(real.tv_sec) * 1000000000LL + real.tv_nsec + left;
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(at / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(at % 1000000000LL);
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

namespace {
// Directory streams handed out as descriptors: a small ring of their paths.
constexpr int kDirSlots = 64;
// Starts far above the numbers the C runtime gives to open files, so that fstatat() can tell the
// two apart. The values run from 1048576 to 1048639.
constexpr int kFirstDirFd = 1 << 20;
std::mutex g_dir_mutex;
std::string g_dir_paths[kDirSlots];
int g_next_dir_slot = 0;
}  // namespace

// Nothing has to be closed, but a descriptor is good only until 64 more dirfd() calls have been
// made: the ring then gives its slot to another folder. Take it shortly before the fstatat() calls
// that use it.
int dirfd(DIR* d) {
  // The stream keeps its search pattern, "<folder>\\*".
  std::string path = d->dd_name;
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "\\*") == 0) path.resize(path.size() - 2);
  std::lock_guard<std::mutex> g(g_dir_mutex);
  int slot = g_next_dir_slot;
  g_next_dir_slot = (g_next_dir_slot + 1) % kDirSlots;
  g_dir_paths[slot] = path;
  return kFirstDirFd + slot;
}

int fstatat(int dfd, const char* name, struct stat* st, int) {
  std::string path;
  {
    // The path is copied under the lock, and the slower stat() runs after it is released.
    std::lock_guard<std::mutex> g(g_dir_mutex);
    if (dfd < kFirstDirFd || dfd >= kFirstDirFd + kDirSlots) {
      errno = EBADF;
      return -1;
    }
    path = g_dir_paths[dfd - kFirstDirFd];
  }
  path += '/';
  path += name;
  return stat(path.c_str(), st);
}

int compat_rename(const char* from, const char* to) {
  // No copying is allowed, so a move to another volume fails, with errno EXDEV, rather than
  // turning into a copy that could be seen half done.
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno_from_last_error();
  return -1;
}

int mkostemp(char* tmpl, int flags) {
  const size_t len = strlen(tmpl);
  if (len < 6 || strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    // The divisor leaves out the array's closing NUL, giving 36 possible characters. Each attempt
    // overwrites all six places, so tmpl no longer ends in "XXXXXX" after a failed call.
    for (size_t i = len - 6; i < len; i++) tmpl[i] = kDigits[rd() % (sizeof(kDigits) - 1)];
    const int fd = _open(tmpl, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | (flags & O_CLOEXEC), _S_IREAD | _S_IWRITE);
    // Only a name already taken is worth another try; any other error would come back with every
    // name. _O_EXCL makes the test and the creation one step.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int compat_gethostname(char* name, size_t len) {
  DWORD n = static_cast<DWORD>(len);
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &n)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- fnmatch

namespace {

// Matches a bracket expression at p (just past "["); sets *end past "]".
// Returns -1 when the bracket is not closed (then "[" is an ordinary char).
int match_bracket(const char* p, char c, int flags, const char** end) {
  bool negate = *p == '!' || *p == '^';
  if (negate) p++;
  bool found = false;
  bool first = true;
  // A "]" in first place, also after "!" or "^", is a member of the set and doesn't close it:
  // "[]a]" matches "]" or "a".
  while (*p && (first || *p != ']')) {
    first = false;
    char lo = *p;
    if (lo == '\\' && !(flags & FNM_NOESCAPE) && p[1]) lo = *++p;
    p++;
    char hi = lo;
    // A "-" just before the closing "]" isn't a range but an ordinary member, so "[a-]" matches
    // "a" or "-".
    if (*p == '-' && p[1] && p[1] != ']') {
      hi = p[1];
      if (hi == '\\' && !(flags & FNM_NOESCAPE) && p[2]) hi = *++p;
      p += 2;
    }
    char cc = c, l = lo, h = hi;
    if (flags & FNM_CASEFOLD) {
      cc = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      l = static_cast<char>(tolower(static_cast<unsigned char>(lo)));
      h = static_cast<char>(tolower(static_cast<unsigned char>(hi)));
    }
    // Compared as unsigned, so that bytes from 0x80 up sort above ASCII where char is signed. A
    // single character is a range with equal ends.
    if (static_cast<unsigned char>(l) <= static_cast<unsigned char>(cc) &&
        static_cast<unsigned char>(cc) <= static_cast<unsigned char>(h)) {
      found = true;
    }
  }
  if (*p != ']') return -1;
  *end = p + 1;
  return found != negate;
}

bool same(char a, char b, int flags) {
  if (flags & FNM_CASEFOLD) return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
  return a == b;
}

// Matches the whole rest of the pattern against the whole rest of the string. It walks both in
// step and calls itself only after a "*", to try the remaining pattern at each possible place.
bool match_here(const char* p, const char* s, int flags) {
  while (*p) {
    switch (*p) {
      case '*': {
        while (*p == '*') p++;
        // A closing "*" takes all that is left, except that under FNM_PATHNAME it can't cross a
        // "/".
        if (!*p) return (flags & FNM_PATHNAME) ? strchr(s, '/') == nullptr : true;
        for (;; s++) {
          if (match_here(p, s, flags)) return true;
          if (!*s || ((flags & FNM_PATHNAME) && *s == '/')) return false;
        }
      }
      case '?':
        if (!*s || ((flags & FNM_PATHNAME) && *s == '/')) return false;
        p++;
        s++;
        break;
      case '[': {
        if (!*s || ((flags & FNM_PATHNAME) && *s == '/')) return false;
        const char* end = nullptr;
        int r = match_bracket(p + 1, *s, flags, &end);
        if (r < 0) {
          // The bracket was never closed, so "[" stands for itself and only that one pattern
          // character is used up.
          if (*s != '[') return false;
          p++;
        } else {
          if (!r) return false;
          p = end;
        }
        s++;
        break;
      }
      case '\\':
        // A backslash at the very end of the pattern has nothing to escape and matches itself.
        if (!(flags & FNM_NOESCAPE) && p[1]) p++;
        [[fallthrough]];
      default:
        if (!same(*p, *s, flags)) return false;
        p++;
        s++;
        break;
    }
  }
  return *s == '\0';
}

}  // namespace

int fnmatch(const char* pattern, const char* string, int flags) {
  // With FNM_PERIOD a wildcard can't match a leading dot: "*" refuses ".rc", while ".*" accepts
  // it.
  if ((flags & FNM_PERIOD) && *string == '.' && *pattern != '.') return FNM_NOMATCH;
  return match_here(pattern, string, flags) ? 0 : FNM_NOMATCH;
}

// ---------------------------------------------------------------- wordexp

int wordexp(const char* words, wordexp_t* we, int flags) {
  // Cleared first, so that wordfree() finds nothing to free after any of the error returns below.
  we->we_wordc = 0;
  we->we_wordv = nullptr;
  we->we_offs = 0;
  std::string out;
  const char* p = words;
  // Only a "~" that opens the string and stands alone or before a separator is the home folder;
  // "~name" stays as written.
  if (*p == '~' && (p[1] == '\0' || p[1] == '/' || p[1] == '\\')) {
    const char* home = getenv("USERPROFILE");
    if (!home) home = getenv("HOME");
    out += home ? home : "";
    p++;
  }
  for (; *p; p++) {
    // Command substitution is refused wherever it appears; no program is ever run from here.
    if (*p == '`' || (*p == '$' && p[1] == '(')) return WRDE_CMDSUB;
    if (*p != '$') {
      out += *p;
      continue;
    }
    std::string name;
    if (p[1] == '{') {
      const char* close = strchr(p + 2, '}');
      if (!close) return WRDE_SYNTAX;
      name.assign(p + 2, close);
      p = close;
    } else {
      while (isalnum(static_cast<unsigned char>(p[1])) || p[1] == '_') name += *++p;
      // A "$" with no name after it, as in "5$", is kept as an ordinary character.
      if (name.empty()) {
        out += '$';
        continue;
      }
    }
    const char* v = getenv(name.c_str());
    out += v ? v : "";
  }
  // Splitting comes after the expansion, so blanks from a variable's value separate words as well:
  // with V set to "a b", "$V/x" gives "a" and "b/x".
  std::vector<std::string> split;
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\n')) i++;
    size_t j = i;
    while (j < out.size() && out[j] != ' ' && out[j] != '\t' && out[j] != '\n') j++;
    if (j > i) split.push_back(out.substr(i, j - i));
    i = j;
  }
  // The extra zeroed element is the null pointer that ends the list, as callers of wordexp may
  // expect.
  we->we_wordv = static_cast<char**>(calloc(split.size() + 1, sizeof(char*)));
  if (!we->we_wordv) return WRDE_NOSPACE;
  for (const auto& w : split) we->we_wordv[we->we_wordc++] = strdup(w.c_str());
  return 0;
}

// Leaves the structure empty, so a second call on it does nothing.
void wordfree(wordexp_t* we) {
  if (!we->we_wordv) return;
  for (size_t i = 0; i < we->we_wordc; i++) free(we->we_wordv[i]);
  free(we->we_wordv);
  we->we_wordv = nullptr;
  we->we_wordc = 0;
}

// ---------------------------------------------------------------- syslog

namespace {
// Guards the event source handle and the name below, which openlog(), syslog() and closelog()
// share between threads.
std::mutex g_log_mutex;
HANDLE g_event_source = nullptr;
std::string g_ident = "wyvorn";
}  // namespace

void openlog(const char* ident, int, int) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (ident && *ident) g_ident = ident;
  // The old handle goes first, so repeated openlog() calls don't pile up handles.
  if (g_event_source) DeregisterEventSource(g_event_source);
  g_event_source = RegisterEventSourceA(nullptr, g_ident.c_str());
}

void syslog(int priority, const char* format, ...) {
  char text[2048];
  va_list ap;
  // Formatted before the lock is taken, so threads don't wait on each other for it. Text beyond
  // 2047 characters is cut off.
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_log_mutex);
  // Covers a program that never called openlog(), and one that logs again after closelog(); both
  // use the name last set. If no source can be had, the message is dropped silently.
  if (!g_event_source) g_event_source = RegisterEventSourceA(nullptr, g_ident.c_str());
  if (!g_event_source) return;
  // The low three bits hold the severity and the rest the facility. Smaller numbers are more
  // severe, so everything up to LOG_ERR becomes an error event.
  int level = priority & 7;
  WORD type = level <= LOG_ERR ? EVENTLOG_ERROR_TYPE
              : level == LOG_WARNING ? EVENTLOG_WARNING_TYPE
                                     : EVENTLOG_INFORMATION_TYPE;
  const char* strings[1] = {text};
  ReportEventA(g_event_source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
}

void closelog(void) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (g_event_source) DeregisterEventSource(g_event_source);
  g_event_source = nullptr;
}

// ---------------------------------------------------------------- users

struct passwd* getpwnam(const char*) {
  errno = ENOENT;
  return nullptr;
}

// Returning 0 with a null result is the POSIX way to say that no such entry exists, as opposed to
// a failed lookup. Callers must test *res, not just the return value.
int getpwuid_r(uid_t, struct passwd*, char*, size_t, struct passwd** res) {
  *res = nullptr;
  return 0;
}

struct group* getgrnam(const char*) {
  errno = ENOENT;
  return nullptr;
}

int getgrgid_r(gid_t, struct group*, char*, size_t, struct group** res) {
  *res = nullptr;
  return 0;
}

#endif  // _WIN32
