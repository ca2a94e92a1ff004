// File daemon hellos that fail or come second leave the job they name as it was, its error count included.
#include <gtest/gtest.h>

#include <string>

#include "lib/bsock.h"
#include "tests/stored/sd_peer.h"

namespace {

const char kJob[] = "Save.2026-12-21_21.40.00_08";

// The job's line of ".status current", asked on a new session of the
// job's Director.
std::string current_status(int port) {
  BSOCK* dir = director_session(port);
  if (!dir) return "<no session>";
  send_text(dir, ".status current\n");
  std::string line;
  for (std::string s = recv_text(dir); s != "<signal -1>" && s != "<closed>"; s = recv_text(dir)) {
    if (s.rfind("JobId=8 ", 0) == 0) line = s;
  }
  bnet_close(dir);
  return line;
}

TEST(ReviewFiledTest, RefusedHellosDoNotCountAsErrorsOfTheJob) {
  SdProcess sd;
  ASSERT_TRUE(sd.started()) << sd.log();
  BSOCK* dir = director_session(sd.port());
  ASSERT_NE(dir, nullptr);
  std::string key = auth_key_of(send_job_line(dir, kJob, 8));
  ASSERT_FALSE(key.empty());
  send_text(dir, "run\n");
  ASSERT_EQ(recv_text(dir), std::string("Status Job=") + kJob + " JobStatus=70\n");

  // A wrong key while the job waits.
  BSOCK* bad = sd_connect(sd.port());
  EXPECT_FALSE(filed_hello(bad, kJob, std::string(32, 'B')));
  bnet_close(bad);
  EXPECT_EQ(current_status(sd.port()), "JobId=8 JobStatus=F JobErrors=0\n");

  BSOCK* fd = sd_connect(sd.port());
  ASSERT_TRUE(filed_hello(fd, kJob, key)) << sd.log();
  EXPECT_EQ(recv_text(dir), std::string("3010 Job ") + kJob + " start\n");
  EXPECT_EQ(recv_text(dir), std::string("Status Job=") + kJob + " JobStatus=82\n");

  // A hello naming the running job, by a peer that proves nothing: it is
  // closed, and the job's record is not touched.
  BSOCK* second = sd_connect(sd.port());
  send_text(second, std::string("Hello Start Job ") + kJob);
  EXPECT_EQ(recv_text(second), "<closed>");
  bnet_close(second);
  EXPECT_EQ(current_status(sd.port()), "JobId=8 JobStatus=R JobErrors=0\n");

  send_text(fd, "append open session\n");
  EXPECT_EQ(recv_text(fd), "3000 OK open ticket = 1\n");
  bnet_close(fd);
  bnet_close(dir);
}

}  // namespace
