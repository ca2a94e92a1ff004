// File daemon sessions with a running Storage daemon: joining a job with its key, the session commands, the job's end, shut-down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "tests/stored/sd_peer.h"

namespace {

const char kJob[] = "Save.2026-12-21_21.00.00_05";

// A job whose Director session has sent the job line and "run"; the key is
// the one the File daemon must present.
struct RunningJob {
  std::string job;
  BSOCK* dir = nullptr;
  std::string key;
  unsigned sdid = 0;
};

class SdFiledTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sd_.started()) << sd_.log(); }

  // Each job of a test has its own unique name: the record of the job
  // before may still be registered while its session winds down.
  RunningJob start_job() {
    RunningJob j;
    j.job = std::string(kJob) + std::to_string(++jobs_);
    j.dir = director_session(sd_.port());
    EXPECT_NE(j.dir, nullptr);
    if (!j.dir) return j;
    std::string reply = send_job_line(j.dir, j.job, 5);
    sscanf(reply.c_str(), "3000 OK Job SDid=%u", &j.sdid);
    j.key = auth_key_of(reply);
    send_text(j.dir, "run\n");
    EXPECT_EQ(recv_text(j.dir), "Status Job=" + j.job + " JobStatus=70\n");
    return j;
  }

  // The File daemon joins; after it the Director hears that the job runs.
  BSOCK* join(RunningJob& j) {
    BSOCK* fd = sd_connect(sd_.port());
    EXPECT_TRUE(filed_hello(fd, j.job, j.key)) << sd_.log();
    EXPECT_EQ(recv_text(j.dir), "3010 Job " + j.job + " start\n");
    EXPECT_EQ(recv_text(j.dir), "Status Job=" + j.job + " JobStatus=82\n");
    return fd;
  }

  // The Director's view of the job's end: the 3099 line's status number.
  int end_status(RunningJob& j) {
    for (int i = 0; i < 20; i++) {
      std::string s = recv_text(j.dir);
      int status = -1;
      if (sscanf(s.c_str(), "3099 Job %*s end JobStatus=%d", &status) == 1) {
        EXPECT_EQ(recv_text(j.dir), "<signal -1>");
        return status;
      }
      if (s == "<closed>") break;
    }
    return -1;
  }

  SdProcess sd_{true};
  int jobs_ = 0;
};

TEST_F(SdFiledTest, WrongKeyIsRefusedWithoutHarmingTheJobAndASecondHelloIsClosed) {
  RunningJob j = start_job();
  ASSERT_FALSE(j.key.empty());
  BSOCK* bad = sd_connect(sd_.port());
  EXPECT_FALSE(filed_hello(bad, j.job, std::string(32, 'A')));
  bnet_close(bad);
  BSOCK* unknown = sd_connect(sd_.port());
  send_text(unknown, "Hello Start Job NoSuch.2026-12-21_21.00.00_09");
  EXPECT_EQ(recv_text(unknown), "<closed>");
  bnet_close(unknown);

  BSOCK* fd = join(j);
  BSOCK* second = sd_connect(sd_.port());
  EXPECT_FALSE(filed_hello(second, j.job, j.key));
  bnet_close(second);

  // The first connection is still the job's.
  send_text(fd, "append open session\n");
  EXPECT_EQ(recv_text(fd), "3000 OK open ticket = " + std::to_string(j.sdid) + "\n");
  send_text(fd, "append end session\n");
  EXPECT_EQ(recv_text(fd), "3000 OK end\n");
  send_text(fd, "append close session\n");
  EXPECT_EQ(recv_text(fd), "3000 OK close Status = 84\n");
  EXPECT_EQ(recv_text(fd), "<signal -1>");
  bnet_close(fd);
  EXPECT_EQ(end_status(j), 'T');
  bnet_close(j.dir);
}

TEST_F(SdFiledTest, SessionCommandSequencesAndTheJobsEndStatus) {
  struct Step {
    const char* send;
    std::vector<std::string> replies;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool drop_after;  // the File daemon goes away without closing
    int status;
  };
  const std::vector<Case> cases = {
      {"data before open",
       {{"append data 1\n", {"3902 Error session not opened\n", "<signal -4>"}}},
       false,
       'E'},
      {"second open",
       {{"append open session\n", {"3000 OK open ticket = %\n"}},
        {"append open session\n", {"3901 Error session already open\n", "<signal -4>"}}},
       false,
       'E'},
      {"first word only",
       {{"append\n", {"3900 Invalid command\n", "<signal -4>"}}},
       false,
       'E'},
      {"data path refused",
       {{"append open session\n", {"3000 OK open ticket = %\n"}},
        {"append data 1\n", {"3903 Error append data\n", "<signal -4>"}}},
       false,
       'E'},
      {"read data that cannot start",
       {{"read open session = Vol1 1 1 0 0 0 0\n", {"3000 OK open ticket = %\n"}},
        {"read data 1\n", {"3905 Error read data\n", "<signal -4>"}}},
       false,
       'E'},
      {"dropped mid-session", {{"append open session\n", {"3000 OK open ticket = %\n"}}}, true,
       'E'},
      {"bootstrap that does not parse",
       {{"bootstrap\n", {}}},
       false,
       'E'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningJob j = start_job();
    BSOCK* fd = join(j);
    for (const Step& st : c.steps) {
      send_text(fd, st.send);
      if (std::string(st.send) == "bootstrap\n") {
        send_text(fd, "Volume=\"Vol1\"\nColour=red\n");
        bnet_sig(fd, NETSIG_EOD);
        EXPECT_EQ(recv_text(fd), "3904 Error bootstrap\n");
        EXPECT_EQ(recv_text(fd), "<signal -4>");
      }
      for (std::string want : st.replies) {
        size_t pct = want.find('%');
        if (pct != std::string::npos) want.replace(pct, 1, std::to_string(j.sdid));
        EXPECT_EQ(recv_text(fd), want) << st.send;
      }
    }
    bnet_close(fd);
    EXPECT_EQ(end_status(j), c.status);
    bnet_close(j.dir);
  }
  // The bootstrap copy is gone after the attempt.
  std::string ls = "ls '" + sd_.dir() + "' | grep -c bootstrap";
  EXPECT_NE(system(ls.c_str()), 0);
}

TEST_F(SdFiledTest, TerminationSignalCancelsARunningJobAndEndsTheDaemon) {
  RunningJob j = start_job();
  BSOCK* fd = join(j);
  send_text(fd, "append open session\n");
  EXPECT_EQ(recv_text(fd), "3000 OK open ticket = " + std::to_string(j.sdid) + "\n");
  ASSERT_EQ(kill(sd_.pid(), SIGTERM), 0);
  EXPECT_EQ(end_status(j), 'A');
  int status = sd_.wait_exit(15);
  ASSERT_NE(status, -1) << "daemon did not end";
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << sd_.log();
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  bnet_close(fd);
  bnet_close(j.dir);
}

}  // namespace
