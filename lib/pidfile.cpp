// Pid and state files: naming, a pid file held under a lock, removal only by the owner.
#include "lib/pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/bsys.h"
#include "lib/compat_file.h"
#include "lib/jcr.h"
#include "lib/message.h"

namespace {

std::string daemon_file_name(const char* dir, const char* progname, int port, const char* kind) {
  std::string name(dir != nullptr && *dir != '\0' ? dir : ".");
  if (name.back() != '/') name += '/';
  name += progname;
  name += '.';
  name += std::to_string(port);
  name += '.';
  name += kind;
  return name;
}

// The pid a pid file's text holds; 0 when it is empty or not a number.
pid_t parse_pid(const char* buf) {
  char* end;
  long pid = strtol(buf, &end, 10);
  if (end == buf || (*end != '\n' && *end != '\0') || pid <= 0 || pid > INT32_MAX) return 0;
  return static_cast<pid_t>(pid);
}

// The pid a pid file holds; 0 when it is missing, empty or not a number.
pid_t read_pid(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return parse_pid(buf);
}

bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The pid at the start of an open pid file; 0 when it holds none.
pid_t read_pid_fd(int fd) {
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return parse_pid(buf);
}

// Replaces the file's text with this process's pid; false with errno set.
bool write_pid(int fd) {
  char text[32];
  int len = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0) return false;
  ssize_t n = pwrite(fd, text, len, 0);
  if (n != len) {
    if (n >= 0) errno = ENOSPC;
    return false;
  }
  return true;
}

// True when the open file `fd` is the file now named `path` (not a file
// since removed or replaced).
bool is_file_at(int fd, const std::string& path) { return same_file(fd, path.c_str()); }

// The pid files this process holds locked, by path, each with its open
// descriptor (closing it would drop the lock). Under held_mutex.
std::mutex held_mutex;
std::map<std::string, int>& held_pid_files() {
  static auto* files = new std::map<std::string, int>;
  return *files;
}

constexpr const char kStateHeader[] = "wyvorn state 1\n";

std::string format_job(const LAST_JOB& job) {
  char line[MAX_NAME_LENGTH + 200];
  snprintf(line, sizeof(line), "%u %d %d %d %u %llu %u %lld %lld %s\n", job.JobId, job.JobType,
           job.JobLevel, job.JobStatus, job.JobFiles, static_cast<unsigned long long>(job.JobBytes),
           job.Errors, static_cast<long long>(job.start_time), static_cast<long long>(job.end_time),
           job.Job);
  return line;
}

// Reads one decimal field ending in a blank; false for anything else or a
// value outside [lo, hi].
bool take_number(const char*& p, long long lo, unsigned long long hi, unsigned long long& value,
                 bool is_signed) {
  if (*p == '\0' || *p == ' ') return false;
  char* end;
  errno = 0;
  if (is_signed) {
    long long v = strtoll(p, &end, 10);
    if (errno != 0 || v < lo || (v > 0 && static_cast<unsigned long long>(v) > hi)) return false;
    value = static_cast<unsigned long long>(v);
  } else {
    if (*p == '-' || *p == '+') return false;
    value = strtoull(p, &end, 10);
    if (errno != 0 || value > hi) return false;
  }
  if (end == p || *end != ' ') return false;
  p = end + 1;
  return true;
}

bool parse_job(const char* line, LAST_JOB& job) {
  job = LAST_JOB{};
  const char* p = line;
  unsigned long long v[9];
  const bool is_signed[9] = {false, true, true, true, false, false, false, true, true};
  const unsigned long long hi[9] = {UINT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, UINT32_MAX,
                                    UINT64_MAX, UINT32_MAX, INT64_MAX, INT64_MAX};
  const long long lo[9] = {0, INT32_MIN, INT32_MIN, INT32_MIN, 0, 0, 0, INT64_MIN, INT64_MIN};
  for (int i = 0; i < 9; i++) {
    if (!take_number(p, lo[i], hi[i], v[i], is_signed[i])) return false;
  }
  size_t len = strlen(p);
  if (len < 2 || p[len - 1] != '\n' || len - 1 >= sizeof(job.Job)) return false;
  job.JobId = static_cast<JobId_t>(v[0]);
  job.JobType = static_cast<int32_t>(v[1]);
  job.JobLevel = static_cast<int32_t>(v[2]);
  job.JobStatus = static_cast<int32_t>(v[3]);
  job.JobFiles = static_cast<uint32_t>(v[4]);
  job.JobBytes = v[5];
  job.Errors = static_cast<uint32_t>(v[6]);
  job.start_time = static_cast<utime_t>(v[7]);
  job.end_time = static_cast<utime_t>(v[8]);
  memcpy(job.Job, p, len - 1);
  job.Job[len - 1] = '\0';
  return true;
}

}  // namespace

bool create_pid_file(const char* dir, const char* progname, int port, POOLMEM*& errmsg) {
  std::string path = daemon_file_name(dir, progname, port, "pid");
  std::lock_guard<std::mutex> guard(held_mutex);
  auto held = held_pid_files().find(path);
  if (held != held_pid_files().end()) {
    if (is_file_at(held->second, path)) {
      // Ours already (a restart in place): the lock is kept, the pid written again.
      if (!write_pid(held->second)) {
        Mmsg(errmsg, "Could not write pid file %s: ERR=%s\n", path.c_str(), strerror(errno));
        return false;
      }
      return true;
    }
    // Someone removed or replaced our file: that lock guards nothing now.
    close(held->second);
    held_pid_files().erase(held);
  }
  for (int attempt = 0;; attempt++) {
    if (attempt == 10) {
      Mmsg(errmsg, "Could not lock pid file %s: it keeps being replaced\n", path.c_str());
      return false;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0 && errno == ELOOP) {
      // A symbolic link is never written through; it is replaced.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        Mmsg(errmsg, "Could not remove old pid file %s: ERR=%s\n", path.c_str(), strerror(errno));
        return false;
      }
      continue;
    }
    if (fd < 0) {
      Mmsg(errmsg, "Could not open pid file %s: ERR=%s\n", path.c_str(), strerror(errno));
      return false;
    }
    // The lock, not the file's presence, says a daemon runs: it lasts as long
    // as the process and goes with it however the process ends.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      pid_t other = read_pid_fd(fd);
      close(fd);
      if (err == EWOULDBLOCK) {
        Mmsg(errmsg, "%s is already running: pid=%d in pid file %s\n", progname, static_cast<int>(other),
             path.c_str());
      } else {
        Mmsg(errmsg, "Could not lock pid file %s: ERR=%s\n", path.c_str(), strerror(err));
      }
      return false;
    }
    // The daemon that held the lock may have removed the file before we took
    // it: a lock on a file no longer at `path` guards nothing; try again.
    if (!is_file_at(fd, path)) {
      close(fd);
      continue;
    }
    // A process that does not lock (an older copy) still counts while it runs.
    pid_t old = read_pid_fd(fd);
    if (old > 0 && old != getpid() && process_alive(old)) {
      close(fd);
      Mmsg(errmsg, "%s is already running: pid=%d in pid file %s\n", progname, static_cast<int>(old),
           path.c_str());
      return false;
    }
    if (!write_pid(fd)) {
      int err = errno;
      close(fd);
      Mmsg(errmsg, "Could not write pid file %s: ERR=%s\n", path.c_str(), strerror(err));
      return false;
    }
    held_pid_files()[path] = fd;
    return true;
  }
}

bool delete_pid_file(const char* dir, const char* progname, int port) {
  std::string path = daemon_file_name(dir, progname, port, "pid");
  std::lock_guard<std::mutex> guard(held_mutex);
  const bool ours = read_pid(path) == getpid();
  auto held = held_pid_files().find(path);
  bool removed = false;
  if (kCanRemoveOpenFiles) {
    removed = ours && unlink(path.c_str()) == 0;
  }
  // Removed first, then unlocked: a daemon starting now finds no file, or
  // sees that the file it locked is gone and opens the new one. Where an
  // open file cannot be removed, the lock goes first; should a daemon open
  // the file in between, the removal fails, as that daemon holds it open.
  if (held != held_pid_files().end()) {
    close(held->second);
    held_pid_files().erase(held);
  }
  if (!kCanRemoveOpenFiles) {
    removed = ours && unlink(path.c_str()) == 0;
  }
  return removed;
}

bool write_state_file(const char* dir, const char* progname, int port, POOLMEM*& errmsg) {
  std::string text = kStateHeader;
  lock_last_jobs_list();
  LAST_JOB* job;
  foreach_dlist(job, last_jobs) {
    if (strchr(job->Job, '\n') == nullptr) text += format_job(*job);
  }
  unlock_last_jobs_list();

  std::string path = daemon_file_name(dir, progname, port, "state");
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    Mmsg(errmsg, "Could not create state file %s: ERR=%s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  if (ok && fsync(fd) != 0) ok = false, err = errno;
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    Mmsg(errmsg, "Could not write state file %s: ERR=%s\n", path.c_str(), strerror(err));
    unlink(tmp.c_str());
  }
  return ok;
}

bool read_state_file(const char* dir, const char* progname, int port, POOLMEM*& errmsg) {
  std::string path = daemon_file_name(dir, progname, port, "state");
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    Mmsg(errmsg, "Could not open state file %s: ERR=%s\n", path.c_str(), strerror(errno));
    return false;
  }
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) {
    close(fd);
    Mmsg(errmsg, "Could not open state file %s: ERR=%s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::vector<LAST_JOB> jobs;
  char line[MAX_NAME_LENGTH + 256];
  int lineno = 0;
  bool ok = true;
  while (bfgets(line, sizeof(line), fp) != nullptr) {
    lineno++;
    if (lineno == 1) {
      ok = strcmp(line, kStateHeader) == 0;
    } else {
      LAST_JOB job;
      ok = parse_job(line, job);
      if (ok) jobs.push_back(job);
    }
    if (!ok) break;
  }
  if (ok && ferror(fp)) {
    Mmsg(errmsg, "Could not read state file %s: ERR=%s\n", path.c_str(), strerror(errno));
    fclose(fp);
    return false;
  }
  fclose(fp);
  if (!ok || lineno == 0) {
    Mmsg(errmsg, "Bad state file %s at line %d; no jobs taken from it.\n", path.c_str(),
         lineno ? lineno : 1);
    return false;
  }
  for (const LAST_JOB& job : jobs) append_last_job(&job);
  return true;
}
