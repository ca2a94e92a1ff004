// Test peers of the Storage daemon.
#include "tests/stored/sd_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lib/bsock.h"
#include "lib/bsys.h"
#include "lib/cram_md5.h"
#include "lib/jcr.h"
#include "lib/md5.h"
#include "lib/scan.h"
#include "lib/address_conf.h"
#include "lib/bnet_server.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/signals.h"
#include "lib/watchdog.h"
#include "stored/askdir.h"
#include "stored/device_use.h"
#include "stored/dircmd.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"
#include "tests/loopback_ports.h"

// Provides both ends of the Storage daemon tests: a daemon forked from the test process, and the
// client steps that a Director or File daemon takes against it. SdProcess writes a configuration,
// forks, serves in the child and polls the port until a connection succeeds. Clients then connect,
// send a hello and go through a challenge exchange in both directions before any command. The
// password is shared by the written configuration and the client helpers, so the two must stay in
// step.
const char kDirPassword[] = "dir-secret";

std::string password_digest(const char* password) {
  MD5Context ctx;
  uint8_t digest[MD5_DIGEST_LENGTH_BYTES];
  MD5Init(&ctx);
  MD5Update(&ctx, password, strlen(password));
  MD5Final(digest, &ctx);
  char hex[2 * MD5_DIGEST_LENGTH_BYTES + 1];
  // Each call writes two digits and a zero that the next call overwrites; byte 0x0a becomes "0a".
  // The last zero ends the string, hence the extra place in hex.
  for (int i = 0; i < MD5_DIGEST_LENGTH_BYTES; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

int free_port() { return test_ports::free_port(); }

namespace {

int connect_fd(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // Start-up polls this function many times, so a failed attempt must not leave its descriptor
    // open.
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

namespace {

// The daemon side, in the child: the configuration is read and checked as
// at start-up, then the real listener serves the Director and File daemon
// connections on the loopback port.
[[noreturn]] void serve(const std::string& cf, int port, bool signals, bool route_messages) {
  init_msg(nullptr, nullptr);
  // A fresh daemon: no terminated jobs of the tests run before the fork.
  term_last_jobs_list();
  daemon_start_time = time(nullptr);
  init_stored_config_tables();
  parse_config(cf.c_str(), nullptr, MSG_ERROR_EXIT);
  // The Messages resource exists only after parsing, so messages are set up without one first and
  // routed through it here if the test supplied its own.
  if (route_messages) init_msg(nullptr, reinterpret_cast<MSGS*>(GetNextRes(SD_RES_MESSAGES, nullptr)));
  this_storage = reinterpret_cast<STORAGE_RES*>(GetNextRes(SD_RES_STORAGE, nullptr));
  // _exit skips the exit handlers and buffers inherited from the test process; the codes 2, 3 and
  // 4 tell the failures apart.
  if (!this_storage) _exit(2);
  my_name_is(0, nullptr, this_storage->hdr.name);
  set_working_directory(this_storage->working_directory);
  init_reservations_lock();
  install_device_layer_hooks();
  install_director_message_hook();
  // Taken from the start time set above, so all sessions of this daemon report the same SDtime.
  sd_session_time = (uint32_t)daemon_start_time;
  device_init_finished = true;
  char err[200];
  dlist* addrs = nullptr;
  std::string port_text = std::to_string(port);
  if (!add_address(&addrs, IPADDR::R_SINGLE_ADDR, port, AF_INET, "127.0.0.1", port_text.c_str(),
                   err, sizeof(err))) {
    fprintf(stderr, "address: %s\n", err);
    _exit(3);
  }
  if (signals) {
    // A signal thread that a test of this process started did not survive
    // the fork: start it again before the handling is (re)installed.
    restart_signal_thread_after_fork();
    init_signals(terminate_stored);
  }
  // The configuration written below allows 4 concurrent jobs, which gives 9 here: a Director and a
  // File daemon connection for each job, and one more.
  bnet_thread_server(addrs, 2 * (int)this_storage->max_concurrent_jobs + 1, &director_work_queue,
                     handle_connection_request);
  // The listener returns when the shut-down stopped it; the shut-down ends
  // the process itself.
  if (signals) {
    // Returning early would end the process with code 4 before the shut-down could set its own
    // exit status.
    for (;;) pause();
  }
  _exit(4);
}

}  // namespace

// Prepares everything on disk and picks the port before the fork, so that parent and child agree
// on both. An empty messages text selects "stdout = all" and leaves the message routing as it was
// first set up.
SdProcess::SdProcess(bool signals, const std::string& messages) {
  char tmpl[] = "/tmp/sd-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::string vol = dir_ + "/volumes";
  mkdir(vol.c_str(), 0700);
  port_ = free_port();
  std::ofstream conf(dir_ + "/wyvorn-sd.conf");
  conf << "Storage {\n  Name = test-sd\n"
       << "  WorkingDirectory = \"" << dir_ << "\"\n  Pid Directory = \"" << dir_
       << "\"\n  Maximum Concurrent Jobs = 4\n}\n"
       << "Director {\n  Name = test-dir\n  Password = \"" << kDirPassword << "\"\n}\n"
       << "Director {\n  Name = monitor-dir\n  Password = \"" << kDirPassword
       << "\"\n  Monitor = yes\n}\n"
       << "Director {\n  Name = other-dir\n  Password = \"" << kDirPassword << "\"\n}\n"
       << "Device {\n  Name = FileStorage\n  Media Type = File\n  Device Type = File\n"
       << "  Archive Device = " << vol << "\n  LabelMedia = yes\n  Random Access = yes\n"
       << "  AutomaticMount = yes\n  RemovableMedia = no\n  AlwaysOpen = no\n}\n"
       << "Messages {\n  Name = Standard\n"
       << (messages.empty() ? std::string("  stdout = all\n") : messages) << "}\n";
  conf.close();
  std::string log = dir_ + "/sd.log";
  std::string cf = dir_ + "/wyvorn-sd.conf";
  // Output still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  // A watchdog that earlier tests started would be inherited as "running"
  // without its thread: the child's timers would never fire and its
  // shut-down would join a thread it does not have.
  stop_watchdog();
  pid_ = fork();
  if (pid_ == 0) {
    // Both output streams go to the file that log() reads.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    // Never returns, so the child cannot fall through into the parent's polling or the tests.
    serve(cf, port_, signals, !messages.empty());
  }
  // Allows 400 tries with 50 ms between them, about 20 seconds. If none connects, started_ stays
  // false and the fixture's SetUp reports the log.
  for (int i = 0; i < 400 && !started_; i++) {
    int s = connect_fd(port_);
    if (s >= 0) {
      // The listener drops a silent connection only after a minute; close
      // this probe at once, which the daemon reports and forgets.
      close(s);
      started_ = true;
    } else {
      usleep(50000);
    }
  }
}

SdProcess::~SdProcess() {
  // After wait_exit has collected the child, or after a failed fork, pid_ is -1, and kill with -1
  // would signal every process the user may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
}

std::string SdProcess::log() const {
  std::ifstream in(dir_ + "/sd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls 20 times a second, so 15 seconds are 300 tries. The result is the raw wait status, to be
// read with WIFEXITED and its kin, or -1 if the daemon is still running. Once collected, the
// process id is forgotten so that the destructor does not use it.
int SdProcess::wait_exit(int secs) {
  for (int i = 0; i < secs * 20; i++) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    usleep(50000);
  }
  return -1;
}

BSOCK* sd_connect(int port) {
  int s = connect_fd(port);
  if (s < 0) return nullptr;
  // A reply that never comes fails the test after 20 seconds instead of hanging it.
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return init_bsock(nullptr, s, "Storage daemon", "127.0.0.1", port, nullptr, 0);
}

bool send_text(BSOCK* bs, const std::string& s) {
  // Room is made for the terminating zero, but msglen leaves it out, so it is not part of the
  // message.
  bs->msg = check_pool_memory_size(bs->msg, (int32_t)s.size() + 1);
  memcpy(bs->msg, s.c_str(), s.size() + 1);
  bs->msglen = (int32_t)s.size();
  return bnet_send(bs);
}

std::string recv_text(BSOCK* bs) {
  int32_t n = bnet_recv(bs);
  // Signals are sorted out before the check for negative results, so that they are not taken for a
  // closed connection; their number is in msglen.
  if (n == BNET_SIGNAL) return "<signal " + std::to_string(bs->msglen) + ">";
  if (n < 0) return "<closed>";
  // Built from the length, so zero bytes inside a message are kept.
  return std::string(bs->msg, (size_t)n);
}

// Sends the hello, answers the daemon's challenge, then challenges the daemon in turn; the order
// is fixed by the protocol. Success needs both exchanges and the exact OK line.
bool director_hello(BSOCK* bs, const char* name, const char* secret, std::string* reply) {
  send_text(bs, std::string("Hello Director ") + name + " calling\n");
  int tls = 0;
  bool compatible = false;
  bool ok = cram_md5_respond(bs, secret, &tls, &compatible);
  // A refusal before the exchange arrives where the challenge was expected.
  bool refused_early = !ok && bs->msglen > 0 && strncmp(bs->msg, "3999", 4) == 0;
  std::string line = refused_early ? std::string(bs->msg) : "";
  if (ok) ok = cram_md5_challenge(bs, secret, 0, true);
  // After an early refusal the line is already in the buffer and another read would find no reply.
  // In the other cases, a failed exchange included, the verdict is still to be read.
  if (!refused_early) line = recv_text(bs);
  if (reply) *reply = line;
  return ok && line == "3000 OK Hello\n";
}

BSOCK* director_session(int port, const char* name) {
  BSOCK* bs = sd_connect(port);
  if (!bs) return nullptr;
  if (!director_hello(bs, name, password_digest(kDirPassword).c_str(), nullptr)) {
    // Closed here because the caller gets only a null pointer and could not do it.
    bnet_close(bs);
    return nullptr;
  }
  return bs;
}

std::string send_job_line(BSOCK* dir, const std::string& job, int jobid) {
  char line[1024];
  // Byte 1 stands where a name has a space, keeping the name one field of a space-separated line.
  // The letters 'B' and 'F' are printed as numbers, 66 and 70.
  snprintf(line, sizeof(line),
           "JobId=%d job=%s job_name=Nightly\x01" "Save client_name=client-fd type=%d level=%d "
           "FileSet=Full\x01" "Set NoAttr=0 SpoolAttr=0 FileSetMD5=abc123 SpoolData=0 "
           "WritePartAfterJob=0 PreferMountedVols=1\n",
           jobid, job.c_str(), 'B', 'F');
  send_text(dir, line);
  return recv_text(dir);
}

std::string auth_key_of(const std::string& reply) {
  size_t at = reply.find("Authorization=");
  if (at == std::string::npos) return "";
  // 14 is the length of "Authorization=". A refused job line has no such field and gives an empty
  // key.
  std::string key = reply.substr(at + 14);
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

bool filed_hello(BSOCK* fd, const std::string& job, const std::string& key) {
  send_text(fd, "Hello Start Job " + job);
  int tls = 0;
  bool compatible = false;
  // A wrong key fails the first exchange, and the second is then not begun. Unlike the Director's
  // hello, no closing line is read here.
  return cram_md5_respond(fd, key.c_str(), &tls, &compatible) &&
         cram_md5_challenge(fd, key.c_str(), 0, true);
}
