// Cancel from Director sessions: a Director reaches only the jobs it started on this daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/bsock.h"
#include "tests/stored/sd_peer.h"

namespace {

const char kJob[] = "Save.2026-12-21_21.30.00_07";

TEST(ReviewCancelTest, OnlyTheStartingDirectorCancelsAJobWaitingForItsClient) {
  SdProcess sd;
  ASSERT_TRUE(sd.started()) << sd.log();
  BSOCK* job = director_session(sd.port());
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(send_job_line(job, kJob, 7).substr(0, 19), "3000 OK Job SDid=1 ");
  send_text(job, "run\n");
  ASSERT_EQ(recv_text(job), std::string("Status Job=") + kJob + " JobStatus=70\n");

  struct Case {
    const char* director;
    std::vector<std::string> replies;
  };
  const std::string cancel = std::string("cancel Job=") + kJob + "\n";
  const std::vector<Case> cases = {
      // Another Director learns nothing of the job, not even that it exists.
      {"other-dir", {std::string("3904 Job ") + kJob + " not found.\n", "<signal -1>"}},
      {"monitor-dir",
       {"3997 Invalid command for a Director with Monitor directive enabled.\n", "<signal -1>",
        "3900 Invalid command\n"}},
      {"test-dir", {std::string("3000 Job ") + kJob + " marked to be canceled.\n", "<signal -1>"}},
  };
  for (const Case& c : cases) {
    BSOCK* dir = director_session(sd.port(), c.director);
    ASSERT_NE(dir, nullptr) << c.director;
    send_text(dir, cancel);
    for (const std::string& r : c.replies) EXPECT_EQ(recv_text(dir), r) << c.director;
    bnet_close(dir);
  }
  // The cancel ended the wait at once: the job never started, its session
  // ends.
  std::string next = recv_text(job);
  EXPECT_NE(next.rfind("3010 Job", 0), 0u) << next;
  EXPECT_TRUE(next == "<signal -4>" || next == "<closed>") << next;
  bnet_close(job);
}

}  // namespace
