// Reservation from Director sessions: only a session's job reserves, with a
// bounded request, and a job waiting to reserve a device is woken by cancel
// and by the termination signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/bsock.h"
#include "tests/stored/sd_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends a use command for reading from the test daemon's file device.
void send_read_use(BSOCK* dir, int device_lines = 1) {
  send_text(dir, "use storage=File media_type=File pool_name=Default pool_type=Backup append=0 "
                 "copy=0 stripe=0\n");
  for (int i = 0; i < device_lines; i++) send_text(dir, "use device=FileStorage\n");
  bnet_sig(dir, NETSIG_EOD);
  bnet_sig(dir, NETSIG_EOD);
}

// The next reply line of a reservation, skipping job messages and
// heartbeats; "<closed>" or a signal when the session ended first.
std::string next_reply(BSOCK* dir) {
  for (;;) {
    std::string r = recv_text(dir);
    if (r == "<signal -6>" || r.rfind("Jmsg ", 0) == 0) continue;
    return r;
  }
}

// A session of job `jobid` that holds the file device reserved for reading.
BSOCK* reading_job(int port, const std::string& job, int jobid) {
  BSOCK* dir = director_session(port);
  if (!dir) return nullptr;
  if (send_job_line(dir, job, jobid).rfind("3000 OK Job", 0) != 0) return dir;
  send_read_use(dir);
  EXPECT_EQ(next_reply(dir), "3000 OK use device device=FileStorage\n");
  return dir;
}

// The daemon's status report, read on a session of its own.
std::string status_report(int port) {
  BSOCK* dir = director_session(port);
  if (!dir) return "";
  send_text(dir, "status\n");
  std::string text;
  // Each piece arrives with its terminating zero byte.
  for (std::string r = recv_text(dir); r[0] != '<'; r = recv_text(dir)) text += r.c_str();
  bnet_close(dir);
  return text;
}

// A second job whose reservation waits, since the device is busy reading.
// True once the status report shows it waiting.
bool waiting_job(int port, BSOCK* dir, const std::string& job, int jobid) {
  if (send_job_line(dir, job, jobid).rfind("3000 OK Job", 0) != 0) return false;
  send_read_use(dir);
  const std::string note = "   3602 JobId=" + std::to_string(jobid) + " device";
  for (int i = 0; i < 200; i++) {
    if (status_report(port).find(note) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

const char kReader[] = "Restore.2026-12-21_21.30.00_01";
const char kWaiter[] = "Restore.2026-12-21_21.30.00_02";

// A job holding the file device for reading and a second one waiting for
// it.
void start_waiter(const SdProcess& sd, BSOCK** reader, BSOCK** waiter) {
  ASSERT_TRUE(sd.started()) << sd.log();
  *reader = reading_job(sd.port(), kReader, 1);
  ASSERT_NE(*reader, nullptr);
  *waiter = director_session(sd.port());
  ASSERT_NE(*waiter, nullptr);
  ASSERT_TRUE(waiting_job(sd.port(), *waiter, kWaiter, 2));
}

TEST(ReviewReserveSession, CancelWakesAJobWaitingToReserveADevice) {
  SdProcess sd;
  BSOCK *reader = nullptr, *waiter = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_waiter(sd, &reader, &waiter));

  BSOCK* dir = director_session(sd.port());
  ASSERT_NE(dir, nullptr);
  auto start = Clock::now();
  send_text(dir, std::string("cancel Job=") + kWaiter + "\n");
  EXPECT_EQ(recv_text(dir), std::string("3000 Job ") + kWaiter + " marked to be canceled.\n");
  EXPECT_EQ(recv_text(dir), "<signal -1>");
  // The waiter gives up at once with the failure reply, not after its
  // 300 s device wait.
  EXPECT_EQ(next_reply(waiter), "3924 Device \"FileStorage\" not in SD Device resources.\n");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  bnet_close(dir);
  bnet_close(waiter);
  bnet_close(reader);
}

// The shut-down cancels every job; the waiter ends with the daemon, which
// then does not wait out its shut-down limit.
TEST(ReviewReserveSession, TerminationSignalWakesAJobWaitingToReserveADevice) {
  SdProcess sd(true);
  BSOCK *reader = nullptr, *waiter = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_waiter(sd, &reader, &waiter));

  auto start = Clock::now();
  kill(sd.pid(), SIGTERM);
  std::string r = next_reply(waiter);
  EXPECT_TRUE(r == "3924 Device \"FileStorage\" not in SD Device resources.\n" || r == "<closed>" ||
              r == "<signal -4>")
      << r;
  int status = sd.wait_exit(30);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << sd.log();
  ASSERT_NE(status, -1) << sd.log();
  EXPECT_TRUE(WIFEXITED(status)) << sd.log();
  EXPECT_EQ(sd.log().find("ERROR: AddressSanitizer"), std::string::npos) << sd.log();
  bnet_close(waiter);
  bnet_close(reader);
}

TEST(ReviewReserveSession, OnlyASessionsJobReservesWithABoundedRequest) {
  SdProcess sd;
  ASSERT_TRUE(sd.started()) << sd.log();
  const std::string line =
      "use storage=File media_type=File pool_name=Default pool_type=Backup append=0 copy=0 stripe=0";
  struct Case {
    const char* what;
    bool job_line;
    int device_lines;
    std::string reply;  // the start of the one reply
  };
  const std::vector<Case> cases = {
      // No job yet: nothing is reserved and the session ends.
      {"no job line", false, 1, "3913 Bad use command: " + line},
      {"many device lines", true, 101, "3913 Bad use command: use device=FileStorage"},
      {"a job's request", true, 100, "3000 OK use device device=FileStorage\n"},
  };
  int jobid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BSOCK* dir = director_session(sd.port());
    ASSERT_NE(dir, nullptr);
    if (c.job_line) {
      std::string job = "Restore.2026-12-21_21.30.00_" + std::to_string(++jobid);
      ASSERT_EQ(send_job_line(dir, job, jobid).rfind("3000 OK Job", 0), 0u);
    }
    send_read_use(dir, c.device_lines);
    std::string r = next_reply(dir);
    EXPECT_EQ(r.rfind(c.reply, 0), 0u) << r;
    bnet_close(dir);
  }
  // The refused requests held nothing: a reading job still gets the device.
  BSOCK* reader = reading_job(sd.port(), kReader, 1);
  ASSERT_NE(reader, nullptr);
  bnet_close(reader);
}

}  // namespace
