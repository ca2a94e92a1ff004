// External programs on Windows: CreateProcess without a shell, anonymous
// pipes to the child, the time limit of lib/btimers.h (which ends the child).
#ifdef _WIN32
#include "lib/bpipe.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/bpipe_platform.h"

namespace {

// One argument quoted as the C runtime of the child splits it again:
// backslashes are literal except before a quote.
void append_quoted(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') line.append(backslashes * 2 + 1, '\\');
    else line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

int errno_of_start_failure(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    default: return EIO;
  }
}

// Owns the handles of one start, so every failure path releases them.
struct StartParts {
  HANDLE r_read = nullptr, r_write = nullptr;  // child's stdout/stderr -> parent
  HANDLE w_read = nullptr, w_write = nullptr;  // parent -> child's stdin
  HANDLE nul_in = nullptr, nul_out = nullptr;
  ~StartParts() {
    for (HANDLE h : {r_read, r_write, w_read, w_write, nul_in, nul_out}) {
      if (h) CloseHandle(h);
    }
  }
  static HANDLE take(HANDLE& h) {
    HANDLE v = h;
    h = nullptr;
    return v;
  }
};

// A pipe whose child end (`inherit_write` says which) is inheritable.
bool make_pipe(HANDLE& rd, HANDLE& wr, bool inherit_write) {
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  if (!CreatePipe(&rd, &wr, &sa, 0)) return false;
  return SetHandleInformation(inherit_write ? rd : wr, HANDLE_FLAG_INHERIT, 0) != 0;
}

HANDLE open_nul(bool for_write) {
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  return CreateFileA("NUL", for_write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &sa, OPEN_EXISTING, 0, nullptr);
}

FILE* file_of(HANDLE h, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), mode[0] == 'r' ? _O_RDONLY : _O_WRONLY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* f = _fdopen(fd, mode[0] == 'r' ? "rb" : "wb");
  if (!f) _close(fd);
  return f;
}

}  // namespace

// Reads the child's output until its end (the time limit ends the child,
// which closes the pipe). Keeps at most `keep` bytes (all with keep < 0).
void bpipe_read_output(BPIPE* bpipe, long keep, std::string& out) {
  out.clear();
  if (bpipe->rfd == nullptr) return;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), bpipe->rfd)) > 0) {
    if (keep < 0) {
      out.append(buf, got);
    } else if (static_cast<long>(out.size()) < keep) {
      out.append(buf, std::min<long>(static_cast<long>(got), keep - static_cast<long>(out.size())));
    }
  }
}

BPIPE* open_bpipe_argv(const std::vector<std::string>& argv, int wait_secs, const char* mode) {
  bool reading, writing;
  if (!bpipe_parse_mode(mode, reading, writing) || argv.empty() || argv[0].empty() || wait_secs < 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (wait_secs > 0) {
    int rc = start_watchdog();
    if (rc != 0) {
      errno = rc;
      return nullptr;
    }
  }
  std::string line;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) line += ' ';
    append_quoted(line, argv[i]);
  }

  StartParts sp;
  if ((reading && !make_pipe(sp.r_read, sp.r_write, true)) ||
      (writing && !make_pipe(sp.w_read, sp.w_write, false))) {
    errno = EMFILE;
    return nullptr;
  }
  if (!reading) sp.nul_out = open_nul(true);
  if (!writing) sp.nul_in = open_nul(false);
  STARTUPINFOA si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = writing ? sp.w_read : sp.nul_in;
  si.hStdOutput = reading ? sp.r_write : sp.nul_out;
  si.hStdError = si.hStdOutput;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    errno = errno_of_start_failure(GetLastError());
    return nullptr;
  }
  CloseHandle(pi.hThread);

  BPIPE* bpipe = new BPIPE{};
  bpipe->worker_pid = static_cast<pid_t>(pi.dwProcessId);
  bpipe->worker_process = pi.hProcess;
  bpipe->worker_stime = time(nullptr);
  bpipe->wait = wait_secs;
  if (reading) bpipe->rfd = file_of(StartParts::take(sp.r_read), "r");
  if (writing) bpipe->wfd = file_of(StartParts::take(sp.w_write), "w");
  if (wait_secs > 0) bpipe->timer_id = start_child_timer(bpipe->worker_pid, wait_secs);
  bool started = (!reading || bpipe->rfd) && (!writing || bpipe->wfd) && (wait_secs == 0 || bpipe->timer_id);
  if (!started) {
    TerminateProcess(pi.hProcess, 1);
    close_bpipe(bpipe);
    errno = EMFILE;
    return nullptr;
  }
  return bpipe;
}

int close_bpipe(BPIPE* bpipe) {
  if (bpipe == nullptr) return EINVAL;
  if (bpipe->rfd) fclose(bpipe->rfd);
  close_wpipe(bpipe);
  HANDLE process = static_cast<HANDLE>(bpipe->worker_process);
  // The process handle keeps the pid from being reused until it is closed,
  // so the timer can still fire safely; it is stopped before the close.
  WaitForSingleObject(process, INFINITE);
  bool timed_out = stop_child_timer(bpipe->timer_id);
  DWORD code = 255;
  bool have_code = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  delete bpipe;
  if (timed_out) return b_errno_timeout;
  if (!have_code) return ECHILD;
  return code == 0 ? 0 : b_errno_exit | static_cast<int>(code & 0xFF);
}
#endif  // _WIN32
