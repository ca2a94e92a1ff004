// External programs on POSIX: posix_spawn without a shell, pipes to the child, time limits on its process group.
#include "lib/bpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/bpipe_platform.h"

extern char** environ;

namespace {

// Owns the descriptors and spawn objects of one start, so every failure
// path releases them.
struct SpawnParts {
  int rpipe[2] = {-1, -1};  // child's stdout/stderr -> parent
  int wpipe[2] = {-1, -1};  // parent -> child's stdin
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;

  ~SpawnParts() {
    for (int fd : {rpipe[0], rpipe[1], wpipe[0], wpipe[1]}) {
      if (fd >= 0) close(fd);
    }
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
  int take(int& fd) {
    int v = fd;
    fd = -1;
    return v;
  }
};

// Sets up the child's standard descriptors, closes everything else in it,
// puts it in its own process group and gives it default signal handling
// (the daemon blocks its terminate signals and ignores SIGPIPE, and both
// would otherwise be inherited across exec).
int prepare_spawn(SpawnParts& sp, bool reading, bool writing) {
  int rc;
  if (reading && pipe2(sp.rpipe, O_CLOEXEC) != 0) return errno;
  if (writing && pipe2(sp.wpipe, O_CLOEXEC) != 0) return errno;
  if ((rc = posix_spawn_file_actions_init(&sp.actions)) != 0) return rc;
  sp.have_actions = true;
  posix_spawn_file_actions_t* fa = &sp.actions;
  if (writing) {
    rc = posix_spawn_file_actions_adddup2(fa, sp.wpipe[0], 0);
  } else {
    rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc != 0) return rc;
  if (reading) {
    rc = posix_spawn_file_actions_adddup2(fa, sp.rpipe[1], 1);
  } else {
    rc = posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(fa, 1, 2)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_addclosefrom_np(fa, 3)) != 0) return rc;

  if ((rc = posix_spawnattr_init(&sp.attr)) != 0) return rc;
  sp.have_attr = true;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  if ((rc = posix_spawnattr_setsigmask(&sp.attr, &none)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigdefault(&sp.attr, &defaults)) != 0) return rc;
  if ((rc = posix_spawnattr_setpgroup(&sp.attr, 0)) != 0) return rc;
  return posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);
}

int start_error() { return errno != 0 ? errno : EINVAL; }

int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Reads the child's output until its end. With a time limit the reading
// stops at the latest a few seconds after the limit, even if a process that
// left the child's group still holds the pipe open. Keeps at most `keep`
// bytes (all with keep < 0).
void bpipe_read_output(BPIPE* bpipe, long keep, std::string& out) {
  out.clear();
  if (bpipe->rfd == nullptr) return;
  int fd = fileno(bpipe->rfd);
  // SIGTERM at the limit, SIGKILL a second later, then time to drain.
  const int64_t deadline = bpipe->wait > 0 ? monotonic_ms() + (bpipe->wait + 3) * 1000LL : -1;
  char buf[4096];
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) {
      int64_t left = deadline - monotonic_ms();
      if (left <= 0) return;
      timeout = static_cast<int>(left);
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int n = poll(&pfd, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (keep < 0) {
      out.append(buf, got);
    } else if (static_cast<long>(out.size()) < keep) {
      out.append(buf, std::min<long>(got, keep - static_cast<long>(out.size())));
    }
  }
}

BPIPE* open_bpipe_argv(const std::vector<std::string>& argv, int wait_secs, const char* mode) {
  bool reading, writing;
  if (!bpipe_parse_mode(mode, reading, writing) || argv.empty() || argv[0].empty() || wait_secs < 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  if (wait_secs > 0) {
    int rc = start_watchdog();
    if (rc != 0) {
      errno = rc;
      return nullptr;
    }
  }

  SpawnParts sp;
  int rc = prepare_spawn(sp, reading, writing);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, cargv[0], &sp.actions, &sp.attr, cargv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }

  BPIPE* bpipe = new BPIPE{};
  bpipe->worker_pid = pid;
  bpipe->worker_stime = time(nullptr);
  bpipe->wait = wait_secs;
  if (reading) {
    close(sp.take(sp.rpipe[1]));
    bpipe->rfd = fdopen(sp.take(sp.rpipe[0]), "r");
  }
  if (writing) {
    close(sp.take(sp.wpipe[0]));
    bpipe->wfd = fdopen(sp.take(sp.wpipe[1]), "w");
  }
  if (wait_secs > 0) bpipe->timer_id = start_child_timer(pid, wait_secs);
  bool started = (!reading || bpipe->rfd) && (!writing || bpipe->wfd) &&
                 (wait_secs == 0 || bpipe->timer_id);
  if (!started) {
    int saved = start_error();
    kill(-pid, SIGKILL);
    close_bpipe(bpipe);
    errno = saved;
    return nullptr;
  }
  return bpipe;
}

int close_bpipe(BPIPE* bpipe) {
  if (bpipe == nullptr) return EINVAL;
  if (bpipe->rfd) fclose(bpipe->rfd);
  close_wpipe(bpipe);

  // Wait without reaping: while the child is a zombie its pid (and process
  // group id) cannot be reused, so the timer can still fire safely. The
  // timer is stopped before the reap.
  siginfo_t info;
  int rc;
  do {
    rc = waitid(P_PID, bpipe->worker_pid, &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int wait_errno = rc != 0 ? errno : 0;
  bool timed_out = stop_child_timer(bpipe->timer_id);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(bpipe->worker_pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  delete bpipe;

  if (timed_out) return b_errno_timeout;
  if (wait_errno != 0 || reaped < 0) return wait_errno ? wait_errno : ECHILD;
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : b_errno_exit | WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return b_errno_signal | WTERMSIG(status);
  return b_errno_exit | 255;
}
