// Fixture of the console tests: the real Director, Storage daemon and test File daemon on loopback, driven through the test console.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "tests/dird/e2e_fixture.h"

namespace e2e {

// Console resources every console test may log in as. "ops" may run jobs of
// E2eJob on its client, reaching the commands in its Command list; "viewer"
// has a Command list of prefixes only; "bare" has no list at all.
inline const char* kConsoles =
    "Console {\n Name = ops\n Password = \"ops-pw\"\n"
    " CommandACL = run, cancel, wait, quit, exit, help, time, version, restore, status, estimate, setdebug\n"
    " JobACL = E2eJob, E2eAdmin\n ClientACL = e2e-fd\n PoolACL = Full\n StorageACL = File\n"
    " FileSetACL = Tree\n CatalogACL = *all*\n}\n"
    "Console {\n Name = viewer\n Password = \"viewer-pw\"\n CommandACL = re, ti, ver\n JobACL = *all*\n}\n"
    "Console {\n Name = bare\n Password = \"bare-pw\"\n}\n"
    "Console {\n Name = e2e-fd\n Password = \"e2e-fd-pw\"\n CommandACL = setip\n ClientACL = e2e-fd\n}\n";

// Resources beside E2eJob: an Admin job, a Job and resources no named
// console may use, and a second Storage on the same Storage daemon.
inline const char* kConsoleResources =
    "Job {\n Name = E2eAdmin\n Type = Admin\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
    " Messages = Standard\n Pool = Full\n}\n"
    "Job {\n Name = Secret\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
    " Messages = Standard\n Pool = Full\n}\n"
    "Client {\n Name = other-fd\n Address = 127.0.0.1\n FD Port = 1\n Catalog = Cat\n Password = \"x\"\n}\n"
    "Pool {\n Name = Other\n Pool Type = Backup\n}\n"
    "FileSet {\n Name = Other\n Include {\n  File = /nonexistent\n }\n}\n";

// A console session that stays open: its input is a fifo the test writes
// lines into, its output a file.
class LiveConsole {
 public:
  // Logs in as `name` ("" for the default console) on `port`; files in `dir`.
  LiveConsole(const std::string& dir, int port, const std::string& name) : out_(dir + "/live-" + name + ".out") {
    const std::string fifo = dir + "/live-" + name + ".in";
    unlink(fifo.c_str());
    mkfifo(fifo.c_str(), 0600);
    // Not inherited by the consoles of other live sessions: each input
    // ends when its own writer closes it.
    fd_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> args = {kBin + "/tests/console", "--port", std::to_string(port)};
    if (name.empty()) {
      args.insert(args.end(), {"--password", "dir-pw-5"});
    } else {
      args.insert(args.end(), {"--name", name, "--password", name + "-pw"});
    }
    pid_ = fork();
    if (pid_ == 0) {
      int in = open(fifo.c_str(), O_RDONLY);
      dup2(in, 0);
      close(fd_);
      FILE* f = freopen(out_.c_str(), "w", stdout);
      if (f) dup2(fileno(stdout), 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~LiveConsole() {
    if (fd_ >= 0) close(fd_);
    stop_child(pid_);
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(fd_, l.data(), l.size()) != (ssize_t)l.size()) perror("live console");
  }
  std::string output() const { return read_file(out_); }
  // Waits until the output holds `text` (at least `times` times).
  bool wait_output(const std::string& text, double seconds, size_t times = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const std::string out = output();
      size_t n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) n++;
      if (n >= times) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Ends the input: the console closes its connection and exits.
  int finish(double seconds) {
    close(fd_);
    fd_ = -1;
    int rc = wait_child(pid_, seconds);
    if (rc >= 0) pid_ = -1;
    return rc;
  }
  // The console goes away at once, without a word to the Director.
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string out_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

class ConsoleE2e : public E2eBackup {
 protected:
  void TearDown() override {
    stop_child(dir_pid_);
    E2eBackup::TearDown();
  }

  // Starts the test File daemon (with `fd_extra` options) and the Director
  // with the console resources above, E2eJob with `job_extra` lines and the
  // resources in `more`, in the time zone `tz` when one is given; false with
  // the reason in *why.
  bool start_director(const std::string& job_extra, const std::string& more,
                      const std::vector<std::string>& fd_extra, std::string* why, const char* tz = nullptr) {
    int fd_port = start_fd("", fd_extra, &fd_pid_, why);
    if (!fd_port) return false;
    write_dir_conf(fd_port, job_extra, std::string(kConsoles) + kConsoleResources + more);
    dir_pid_ = spawn({kBin + "/dird/wyvorn-dir", "-f", "-c", w_ + "/dir.conf"}, w_ + "/dir.out", tz);
    if (!wait_for([&] { return port_accepts(dir_port_); }, 8)) {
      *why += "the Director did not start:\n" + read_file(w_ + "/dir.out");
      return false;
    }
    return true;
  }

  // Runs the test console as `name` ("" for the default console) with the
  // command-line `commands`, or with `input` on standard input when no
  // command is given; its output (the greeting line first).
  std::string console(const std::vector<std::string>& commands, const std::string& name = "",
                      const std::string& input = "", double seconds = 30) {
    const std::string in = w_ + "/console.in", out = w_ + "/console.out";
    write_file(in, input);
    unlink(out.c_str());
    std::vector<std::string> args = {kBin + "/tests/console", "--port", std::to_string(dir_port_)};
    if (name.empty()) {
      args.insert(args.end(), {"--password", "dir-pw-5"});
    } else {
      args.insert(args.end(), {"--name", name, "--password", name + "-pw"});
    }
    args.insert(args.end(), commands.begin(), commands.end());
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(in.c_str(), O_RDONLY);
      if (fd >= 0) dup2(fd, 0);
      FILE* f = freopen(out.c_str(), "w", stdout);
      if (f) dup2(fileno(stdout), 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int rc = wait_child(pid, seconds);
    if (rc < 0) stop_child(pid);
    std::string text = read_file(out);
    if (rc != 0) text += "\n[console exit " + std::to_string(rc) + "]\n";
    return text;
  }

  // Every difference between the tree data/ and its restored copy below
  // `where`: contents, mode and modification time of each file of files_.
  std::string tree_differences(const std::string& where) {
    std::string diff;
    for (auto& [name, data] : files_) {
      const std::string orig = dir_ + "/data/" + name, copy = where + orig;
      struct stat a {}, b {};
      if (stat(orig.c_str(), &a) != 0 || stat(copy.c_str(), &b) != 0) {
        diff += "missing: " + copy + "\n";
        continue;
      }
      if (read_file(copy) != data) diff += "contents differ: " + copy + "\n";
      if (a.st_mode != b.st_mode) diff += "mode differs: " + copy + "\n";
      if (a.st_mtime != b.st_mtime) diff += "mtime differs: " + copy + "\n";
    }
    return diff;
  }

  // Waits until every job in the catalog has ended (up to `seconds`).
  bool jobs_ended(double seconds) {
    return wait_for([&] { return query("SELECT JobId FROM Job WHERE JobStatus IN ('C','R','c','t','p','s','j','d','F','S','m','M','B')").empty(); },
                    seconds);
  }

  // The JobStatus of a job in the catalog ("" when it has no row).
  std::string job_status(const std::string& jobid) {
    auto rows = query("SELECT JobStatus FROM Job WHERE JobId=" + jobid);
    return rows.size() == 1 ? rows[0][0] : "";
  }

  // The JobId in the last "Job queued. JobId=N" line of `text`, or "".
  static std::string queued_jobid(const std::string& text) {
    const std::string mark = "Job queued. JobId=";
    size_t at = text.rfind(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return text.substr(at, text.find('\n', at) - at);
  }

  pid_t dir_pid_ = -1;
};

}  // namespace e2e
