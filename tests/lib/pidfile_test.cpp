// Tests of the pid file: creation, refusal while another copy runs, stale files, owner-only removal.
#include "lib/pidfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/jcr.h"

namespace {

// Checks the pid file and the saved list of terminated jobs, each test working in a temporary
// directory of its own. The pid file tests fork real children, because whether the recorded
// process is alive decides between refusing and replacing a file. The state file tests fill the
// process-wide last_jobs list, write it out, empty it and read it back. That list is outside the
// fixture, so a test that fills it must empty it with term_last_jobs_list.
class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    // Spells out directory, name, port and ".pid" the way create_pid_file builds them, so the
    // tests can inspect the file behind its back.
    path_ = std::string(dir_) + "/wyvorn-sd.9103.pid";
  }
  void TearDown() override {
    std::string cmd = std::string("rm -rf ") + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_file(const std::string& text) { std::ofstream(path_) << text; }

  // A writable array, since mkdtemp replaces the X characters in place; path_ can therefore be
  // built only after that call.
  char dir_[32] = "/tmp/pidfileXXXXXX";
  std::string path_;
  POOL_MEM err_{PM_MESSAGE};
};

TEST_F(PidFileTest, CreateWritesPidAndDeleteRemovesIt) {
  ASSERT_TRUE(create_pid_file(dir_, "wyvorn-sd", 9103, err_.addr())) << err_.c_str();
  EXPECT_EQ(contents(path_), std::to_string(getpid()) + "\n");
  // Our own file again (a restart in place) is accepted.
  ASSERT_TRUE(create_pid_file(dir_, "wyvorn-sd", 9103, err_.addr())) << err_.c_str();
  EXPECT_TRUE(delete_pid_file(dir_, "wyvorn-sd", 9103));
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  // With the file already gone there is nothing to remove, and that is reported as false.
  EXPECT_FALSE(delete_pid_file(dir_, "wyvorn-sd", 9103));
}

TEST_F(PidFileTest, RunningOtherCopyIsRefusedAndItsFileKept) {
  // The child only sleeps, which supplies a pid that is alive and is not ours.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  write_file(std::to_string(other) + "\n");
  EXPECT_FALSE(create_pid_file(dir_, "wyvorn-sd", 9103, err_.addr()));
  EXPECT_NE(std::string(err_.c_str()).find("already running"), std::string::npos) << err_.c_str();
  // Deleting is refused as well, since the file names another process.
  EXPECT_FALSE(delete_pid_file(dir_, "wyvorn-sd", 9103));
  EXPECT_EQ(contents(path_), std::to_string(other) + "\n");
  kill(other, SIGKILL);
  // Reaping is needed before the next attempt: a killed child stays a zombie until then and its
  // pid still exists.
  waitpid(other, nullptr, 0);

  // Now it is stale and is replaced.
  ASSERT_TRUE(create_pid_file(dir_, "wyvorn-sd", 9103, err_.addr())) << err_.c_str();
  EXPECT_EQ(contents(path_), std::to_string(getpid()) + "\n");
}

TEST_F(PidFileTest, GarbageOrSymlinkIsReplacedWithoutTouchingTarget) {
  // Empty, not a number, negative, and a number with trailing text: none of these names a process,
  // so each is replaced like a stale file.
  for (const char* junk : {"", "abc\n", "-5\n", "12x\n"}) {
    write_file(junk);
    ASSERT_TRUE(create_pid_file(dir_, "wyvorn-sd", 9103, err_.addr())) << junk;
    EXPECT_EQ(contents(path_), std::to_string(getpid()) + "\n");
    // Also clears the way for the symlink below, which cannot be created over an existing name.
    unlink(path_.c_str());
  }
  std::string target = std::string(dir_) + "/precious";
  std::ofstream(target) << "keep me\n";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(create_pid_file(dir_, "wyvorn-sd", 9103, err_.addr())) << err_.c_str();
  // The link itself was replaced. Writing through it would have put the pid into the target.
  EXPECT_EQ(contents(target), "keep me\n");
  EXPECT_EQ(contents(path_), std::to_string(getpid()) + "\n");

  EXPECT_FALSE(create_pid_file("/nonexistent/dir", "wyvorn-sd", 9103, err_.addr()));
  EXPECT_NE(std::string(err_.c_str()).find("/nonexistent/dir/wyvorn-sd.9103.pid"),
            std::string::npos);
}

// Daemons that start together on one pid file: exactly one takes it, and the
// file names that one. Each starter holds on like a running daemon until
// every other has tried.
TEST_F(PidFileTest, OfDaemonsStartingTogetherExactlyOneTakesTheFile) {
  constexpr int kRounds = 30;
  constexpr int kStarters = 6;
  for (int round = 0; round < kRounds; round++) {
    // go releases the starters, result carries one byte back from each, and hold keeps them alive
    // until the parent has read the file.
    int go[2], result[2], hold[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> starters;
    for (int i = 0; i < kStarters; i++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each child drops its write ends of go and hold. The reads below wait for end of file,
        // which comes only when no process has the write end open.
        close(go[1]);
        close(result[0]);
        close(hold[1]);
        char c;
        (void)!read(go[0], &c, 1);  // every starter is released at once
        char won = create_pid_file(dir_, "wyvorn-sd", 9103, err_.addr()) ? '1' : '0';
        (void)!write(result[1], &won, 1);
        (void)!read(hold[0], &c, 1);  // until the parent has looked
        // Leaves without running the fixture's TearDown, which would delete the directory under
        // the other starters.
        _exit(0);
      }
      starters.push_back(pid);
    }
    close(go[0]);
    close(result[1]);
    close(hold[0]);
    // Closing the last write end gives all waiting children end of file together, with no byte to
    // share out.
    close(go[1]);  // go
    int wins = 0;
    for (int i = 0; i < kStarters; i++) {
      char won = 0;
      ASSERT_EQ(read(result[0], &won, 1), 1);
      wins += won == '1';
    }
    // Read while all starters are still alive, so the holder cannot have become stale yet.
    std::string holder = contents(path_);
    close(hold[1]);
    close(result[0]);
    // Once reaped, the winner is dead but its file stays, so every later round starts from a stale
    // file.
    for (pid_t pid : starters) waitpid(pid, nullptr, 0);
    ASSERT_EQ(wins, 1) << "round " << round;
    bool named = false;
    for (pid_t pid : starters) named = named || holder == std::to_string(pid) + "\n";
    EXPECT_TRUE(named) << holder;
  }
}

// The counts are chosen large: 4000000000 does not fit a signed 32-bit number and the byte count
// is the largest 64-bit value, so a narrower or signed conversion would show.
LAST_JOB make_job(JobId_t id, const char* name, utime_t start) {
  LAST_JOB job{};
  job.JobId = id;
  job.JobType = 'B';
  job.JobLevel = 'F';
  job.JobStatus = 'T';
  job.JobFiles = 4000000000u;
  job.JobBytes = 18446744073709551615ull;
  job.Errors = 2;
  job.start_time = start;
  job.end_time = start + 60;
  bstrncpy(job.Job, name, sizeof(job.Job));
  return job;
}

// Copies the entries under the lock, so callers can inspect them after it is released.
std::vector<LAST_JOB> listed_jobs() {
  std::vector<LAST_JOB> jobs;
  lock_last_jobs_list();
  LAST_JOB* job;
  foreach_dlist(job, last_jobs) jobs.push_back(*job);
  unlock_last_jobs_list();
  return jobs;
}

void expect_same(const LAST_JOB& a, const LAST_JOB& b) {
  EXPECT_EQ(a.JobId, b.JobId);
  EXPECT_EQ(a.JobType, b.JobType);
  EXPECT_EQ(a.JobLevel, b.JobLevel);
  EXPECT_EQ(a.JobStatus, b.JobStatus);
  EXPECT_EQ(a.JobFiles, b.JobFiles);
  EXPECT_EQ(a.JobBytes, b.JobBytes);
  EXPECT_EQ(a.Errors, b.Errors);
  EXPECT_EQ(a.start_time, b.start_time);
  EXPECT_EQ(a.end_time, b.end_time);
  EXPECT_STREQ(a.Job, b.Job);
}

TEST_F(PidFileTest, StateFileRoundTripKeepsTerminatedJobs) {
  // The longest name that is accepted; one character more is refused in BadStateFileAddsNothing.
  std::string longest(MAX_NAME_LENGTH - 1, 'n');
  std::vector<LAST_JOB> jobs = {make_job(1, "Backup one.2026-12-21_20.00.00_01", 1766347200),
                                make_job(4294967295u, longest.c_str(), -5),
                                make_job(7, "x", 0)};
  for (const LAST_JOB& job : jobs) append_last_job(&job);
  ASSERT_TRUE(write_state_file(dir_, "wyvorn-sd", 9103, err_.addr())) << err_.c_str();
  // No temporary file may be left beside the state file after a successful write.
  EXPECT_NE(access((std::string(dir_) + "/wyvorn-sd.9103.state.tmp").c_str(), F_OK), 0);
  // Empties the list so that whatever is found afterwards must have come from the file.
  term_last_jobs_list();

  ASSERT_TRUE(read_state_file(dir_, "wyvorn-sd", 9103, err_.addr())) << err_.c_str();
  std::vector<LAST_JOB> back = listed_jobs();
  ASSERT_EQ(back.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) expect_same(back[i], jobs[i]);
  term_last_jobs_list();

  // First start: no file, nothing to take, no error.
  EXPECT_TRUE(read_state_file(dir_, "wyvorn-dir", 9101, err_.addr()));
  EXPECT_TRUE(listed_jobs().empty());
}

TEST_F(PidFileTest, BadStateFileAddsNothing) {
  // The name comes last on the line and may contain spaces. 66 70 84 are the character codes of B,
  // F and T.
  const std::string good = "1 66 70 84 10 2048 0 100 160 Backup one\n";
  const std::string too_long(MAX_NAME_LENGTH, 'n');
  const std::string cases[] = {
      "",
      "other header\n" + good,
      "wyvorn state 1\n" + good + "1 66 70 84 10 2048 0 100 160 Cut off",
      "wyvorn state 1\n" + good + "1 66 70 84 10 2048 0 100 Backup\n",
      "wyvorn state 1\n" + good + "x 66 70 84 10 2048 0 100 160 Backup\n",
      "wyvorn state 1\n" + good + "-1 66 70 84 10 2048 0 100 160 Backup\n",
      "wyvorn state 1\n" + good + "4294967296 66 70 84 10 2048 0 100 160 Backup\n",
      "wyvorn state 1\n" + good + "1 66 70 84 10 18446744073709551616 0 100 160 Backup\n",
      "wyvorn state 1\n" + good + "1 66 70 84 10 2048 0 100 160 \n",
      "wyvorn state 1\n" + good + "1  66 70 84 10 2048 0 100 160 Backup\n",
      "wyvorn state 1\n" + good + "1 66 70 84 10 2048 0 100 160 " + too_long + "\n",
  };
  std::string path = std::string(dir_) + "/wyvorn-sd.9103.state";
  // In most cases a good line comes before the bad one, so a reader that added jobs as it went
  // would leave one behind. The numbers 4294967296 and 18446744073709551616 are each one past the
  // largest 32-bit and 64-bit value.
  for (const std::string& text : cases) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(read_state_file(dir_, "wyvorn-sd", 9103, err_.addr())) << text;
    EXPECT_NE(std::string(err_.c_str()).find(path), std::string::npos) << err_.c_str();
    EXPECT_TRUE(listed_jobs().empty()) << text;
  }
  // The same good line on its own is accepted, which shows that the refusals above came from the
  // faulty parts.
  std::ofstream(path, std::ios::trunc) << "wyvorn state 1\n" << good;
  ASSERT_TRUE(read_state_file(dir_, "wyvorn-sd", 9103, err_.addr())) << err_.c_str();
  ASSERT_EQ(listed_jobs().size(), 1u);
  EXPECT_STREQ(listed_jobs()[0].Job, "Backup one");
  term_last_jobs_list();
}

}  // namespace
