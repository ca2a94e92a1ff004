// Test peers of the Storage daemon: a running wyvorn-sd in a temporary folder and the Director and File daemon sides of its conversations.
#pragma once

#include <sys/types.h>

#include <string>

struct BSOCK;

// The Director password of the test configuration and its digest (the
// secret both sides use).
extern const char kDirPassword[];
std::string password_digest(const char* password);

// A Storage daemon in a child process: the configuration of a fresh folder
// (Directors "test-dir", "other-dir" and "monitor-dir" with Monitor, one file
// Device) read and checked, and the daemon's listener serving on a free
// loopback port. Stopped (SIGKILL) by the destructor when still running.
class SdProcess {
 public:
  // signals: install the daemon's termination signal handling. messages:
  // the destinations of the daemon's Messages resource, which then routes
  // the daemon's and its jobs' messages (by default output goes to the log
  // unrouted).
  explicit SdProcess(bool signals = false, const std::string& messages = "");
  ~SdProcess();
  SdProcess(const SdProcess&) = delete;
  SdProcess& operator=(const SdProcess&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // The daemon's output so far.
  std::string log() const;
  // Waits up to secs for the process to end; its wait status, or -1.
  int wait_exit(int secs);

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

// A loopback TCP port for a daemon to listen on, handed out to no other test.
int free_port();

// A new connection to the daemon (null on failure). Receives time out after
// 20 s so that a silent daemon fails the test instead of hanging it.
BSOCK* sd_connect(int port);

// Sends s as one message.
bool send_text(BSOCK* bs, const std::string& s);
// The next message as text; "<signal N>" for a signal, "<closed>" when the
// connection ended.
std::string recv_text(BSOCK* bs);

// The Director's side of the hello: true when "3000 OK Hello" came back.
// reply gets the last line read.
bool director_hello(BSOCK* bs, const char* name, const char* secret, std::string* reply);
// A connected and authenticated Director session (as "test-dir" unless
// named), or null.
BSOCK* director_session(int port, const char* name = "test-dir");

// Sends a job line for job `job` (type 'B', level 'F') and returns the reply.
std::string send_job_line(BSOCK* dir, const std::string& job, int jobid);
// The Authorization= value of a "3000 OK Job" reply ("" when absent).
std::string auth_key_of(const std::string& reply);

// The File daemon's side: "Hello Start Job <job>" and CRAM-MD5 with key.
// True when both directions succeeded.
bool filed_hello(BSOCK* fd, const std::string& job, const std::string& key);
