// Tests of external programs: exit statuses, pipes, time limits and the child's clean start.
#include "lib/bpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/bsys.h"
#include "lib/watchdog.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True once `pid` is gone or only a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool ended_within(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (process_ended(pid)) return true;
    bmicrosleep(0, 20000);
  }
  return process_ended(pid);
}

TEST(Bpipe, ReportsExitStatusAndOutput) {
  struct Case {
    const char* prog;
    int status;
    const char* output;
  } cases[] = {
      {"true", 0, ""},
      {"false", b_errno_exit | 1, ""},
      {"sh -c 'exit 3'", b_errno_exit | 3, ""},
      {"sh -c 'kill -KILL $$'", b_errno_signal | SIGKILL, ""},
      {"sh -c 'echo out; echo err >&2; echo more'", 0, "out\nerr\nmore\n"},
      {"printf 'no line end'", 0, "no line end"},
      {"wyvorn-no-such-program-here", ENOENT, ""},
      {"prog 'unterminated", EINVAL, ""},
  };
  POOL_MEM out(PM_MESSAGE);
  for (const auto& c : cases) {
    pm_strcpy(out.addr(), "stale");
    EXPECT_EQ(run_program_full_output(c.prog, 0, out.addr()), c.status) << c.prog;
    EXPECT_STREQ(out.c_str(), c.output) << c.prog;
  }
  berrno be;
  const struct {
    int status;
    const char* text;
  } texts[] = {
      {b_errno_exit | 3, "Child exited with code 3"},
      {b_errno_signal | SIGKILL, "Child died from signal 9: Killed"},
      {b_errno_timeout, "Child exceeded its time limit and was killed"},
      {ENOENT, "No such file or directory"},
  };
  for (const auto& t : texts) EXPECT_STREQ(be.bstrerror(t.status), t.text);
}

TEST(Bpipe, RunProgramKeepsOnlyWhatFitsAndFullOutputKeepsAll) {
  POOLMEM* small = get_memory(8);
  int size = sizeof_pool_memory(small);
  // More output than a pipe holds: the child must not block on a full pipe.
  const char* prog = "sh -c 'i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done'";
  std::string all;
  for (int i = 0; i < 20000; i++) all += "0123456789\n";
  EXPECT_EQ(run_program(prog, 0, small), 0);
  EXPECT_EQ(std::string(small), all.substr(0, size - 1));
  EXPECT_EQ(run_program_full_output(prog, 0, small), 0);
  EXPECT_EQ(std::string(small), all);
  free_pool_memory(small);
  EXPECT_EQ(run_program("sh -c 'exit 4'", 0), b_errno_exit | 4);
}

TEST(Bpipe, OpenUnknownProgramOrBadModeFails) {
  errno = 0;
  EXPECT_EQ(open_bpipe("wyvorn-no-such-program-here", 0, "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  for (const char* mode : {"", "x", "ra"}) {
    errno = 0;
    EXPECT_EQ(open_bpipe("true", 0, mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
  errno = 0;
  EXPECT_EQ(open_bpipe_argv({}, 0, "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Bpipe, WriteAndReadWriteModes) {
  char dir[] = "/tmp/bpipeXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/got";

  BPIPE* bp = open_bpipe_argv({"sh", "-c", "cat > \"$0\"", file}, 0, "w");
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->rfd, nullptr);
  fputs("line one\nline two\n", bp->wfd);
  EXPECT_EQ(close_bpipe(bp), 0);
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "line one\nline two\n");

  bp = open_bpipe("tr a-z A-Z", 0, "rw");
  ASSERT_NE(bp, nullptr);
  fputs("hello\n", bp->wfd);
  close_wpipe(bp);
  char line[100];
  ASSERT_NE(bfgets(line, sizeof(line), bp->rfd), nullptr);
  EXPECT_STREQ(line, "HELLO\n");
  EXPECT_EQ(bfgets(line, sizeof(line), bp->rfd), nullptr);
  EXPECT_EQ(close_bpipe(bp), 0);
  unlink(file.c_str());
  rmdir(dir);
}

// A child that outlives its limit is killed together with what it started:
// here the shell and a background sleep in its process group.
TEST(Bpipe, TimedOutChildAndItsGroupAreKilled) {
  auto start = std::chrono::steady_clock::now();
  BPIPE* bp = open_bpipe("sh -c 'sleep 30 & echo $!; wait'", 1, "r");
  ASSERT_NE(bp, nullptr);
  char line[64];
  ASSERT_NE(bfgets(line, sizeof(line), bp->rfd), nullptr);
  pid_t grandchild = atoi(line);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(close_bpipe(bp), b_errno_timeout);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_TRUE(ended_within(grandchild, 2000));

  // SIGTERM ignored by the child and everything it starts: SIGKILL follows.
  start = std::chrono::steady_clock::now();
  POOL_MEM out(PM_MESSAGE);
  EXPECT_EQ(run_program_full_output("sh -c 'trap \"\" TERM; sleep 30; echo late'", 1, out.addr()),
            b_errno_timeout);
  EXPECT_STREQ(out.c_str(), "");
  EXPECT_LT(seconds_since(start), 6.0);

  // Within its limit a child is left alone.
  EXPECT_EQ(run_program_full_output("sh -c 'sleep 0.2; echo done'", 5, out.addr()), 0);
  EXPECT_STREQ(out.c_str(), "done\n");
  stop_watchdog();
}

// A process that leaves the group keeps the pipe open after the kill; the
// reading still ends a few seconds after the limit.
TEST(Bpipe, TimeLimitEndsReadingEvenIfPipeStaysOpen) {
  auto start = std::chrono::steady_clock::now();
  POOL_MEM out(PM_MESSAGE);
  int status = run_program_full_output(
      "sh -c 'setsid sleep 8 & sleep 30'", 1, out.addr());
  EXPECT_EQ(status, b_errno_timeout);
  EXPECT_LT(seconds_since(start), 7.0);
}

// The daemon blocks its terminate signals, ignores SIGPIPE and holds open
// descriptors; a child must see none of that.
TEST(Bpipe, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int fd = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 57), 57);

  EXPECT_EQ(run_program("sh -c 'kill -TERM $$; sleep 5'", 0), b_errno_signal | SIGTERM);
  EXPECT_EQ(run_program("sh -c 'kill -PIPE $$; sleep 5'", 0), b_errno_signal | SIGPIPE);
  EXPECT_EQ(run_program("sh -c 'test -e /proc/$$/fd/57'", 0), b_errno_exit | 1);
  EXPECT_EQ(run_program("sh -c 'test $(awk \"{print \\$5}\" /proc/$$/stat) -eq $$'", 0), 0);
  close(57);
  close(fd);
}

}  // namespace
