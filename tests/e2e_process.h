// Child processes and loopback ports for tests and benchmarks that run the
// real daemons: files in and out, a free port, start, wait and stop.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_ports.h"

namespace e2e {

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A loopback port for a daemon to listen on, handed out to no other test.
inline int free_port() { return test_ports::free_port(); }

inline bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = test_ports::loopback(port);
  bool ok = connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// Starts a program with its output appended to `out`, in the time zone `tz`
// when one is given.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out, const char* tz = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    if (tz) setenv("TZ", tz, 1);
    FILE* f = freopen(out.c_str(), "a", stdout);
    if (f) dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `seconds` for the child; its exit status, or -1 when it did not end.
inline int wait_child(pid_t pid, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_child(pid, 3) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// A Storage daemon configuration on loopback: one file device writing volume
// files into `volumes`, its working files in `work`, one Director `director`
// with `password`, and every message sent to that Director. The extra lines
// go into the Storage and the Director resource; `more` holds further
// resources (another Device).
inline std::string storage_daemon_conf(const std::string& name, int port, const std::string& work,
                                       const std::string& director, const std::string& password,
                                       const std::string& volumes, const std::string& storage_extra = "",
                                       const std::string& director_extra = "", const std::string& device_extra = "",
                                       const std::string& device = "") {
  // `device` replaces the file device "FileStorage"; `device_extra` adds lines to that file device.
  return "Storage {\n Name = " + name + "\n SDAddress = 127.0.0.1\n SDPort = " + std::to_string(port) +
         "\n WorkingDirectory = \"" + work + "\"\n Pid Directory = \"" + work +
         "\"\n Maximum Concurrent Jobs = 5\n" + storage_extra + "}\n"
         "Director {\n Name = " + director + "\n Password = \"" + password + "\"\n" + director_extra + "}\n" +
         (device.empty() ? "Device {\n Name = FileStorage\n Media Type = File\n Device Type = File\n"
                           " Archive Device = \"" + volumes + "\"\n LabelMedia = yes\n Random Access = yes\n"
                           " AutomaticMount = yes\n RemovableMedia = no\n AlwaysOpen = no\n" + device_extra + "}\n"
                         : device) +
         "Messages {\n Name = Standard\n director = " + director + " = all\n}\n";
}

}  // namespace e2e
