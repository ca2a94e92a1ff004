// Cancel from Director sessions: a Director reaches only the jobs it started on this daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/bsock.h"
#include "tests/stored/sd_peer.h"

namespace {

const char kJob[] = "Save.2026-12-21_21.30.00_07";

// A job of "test-dir" that waits for its File daemon.
void start_job(const SdProcess& sd, BSOCK** job) {
  ASSERT_TRUE(sd.started()) << sd.log();
  *job = director_session(sd.port());
  ASSERT_NE(*job, nullptr);
  ASSERT_EQ(send_job_line(*job, kJob, 7).substr(0, 19), "3000 OK Job SDid=1 ");
  send_text(*job, "run\n");
  ASSERT_EQ(recv_text(*job), std::string("Status Job=") + kJob + " JobStatus=70\n");
}

TEST(ReviewCancelTest, OnlyTheStartingDirectorCancelsAJobWaitingForItsClient) {
  SdProcess sd;
  BSOCK* job = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_job(sd, &job));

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

// The cancel runs on the canceling Director's session; its job message
// still reaches the job's own Director before the job's session ends.
TEST(ReviewCancelTest, TheCanceledJobsDirectorIsToldOfTheCancel) {
  SdProcess sd(false, "  stdout = all\n  director = test-dir = all\n");
  BSOCK* job = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_job(sd, &job));

  BSOCK* dir = director_session(sd.port());
  ASSERT_NE(dir, nullptr);
  send_text(dir, std::string("cancel Job=") + kJob + "\n");
  EXPECT_EQ(recv_text(dir), std::string("3000 Job ") + kJob + " marked to be canceled.\n");
  bnet_close(dir);

  std::vector<std::string> seen;
  for (std::string r = recv_text(job); r != "<signal -4>" && r != "<closed>"; r = recv_text(job)) {
    seen.push_back(r);
  }
  bool told = false;
  for (const std::string& r : seen) {
    if (r.rfind(std::string("Jmsg Job=") + kJob + " type=", 0) == 0 &&
        r.find("Job marked to be canceled.\n") != std::string::npos) {
      told = true;
    }
  }
  EXPECT_TRUE(told) << ::testing::PrintToString(seen) << sd.log();
  bnet_close(job);
}

}  // namespace
