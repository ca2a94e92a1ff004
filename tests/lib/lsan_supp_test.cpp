// The leak suppressions forgive OpenSSL's per-thread random state only, never a leaked SSL object.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__)

struct LeakerRun {
  int status;          // the program's exit status
  std::string output;  // what it wrote, the leak report included
};

// Runs the leaking test program with the project's suppressions and full
// allocation stacks (which the suppressions need to match anything).
LeakerRun run_leaker(const char* what) {
  std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=") +
                    WYVORN_SOURCE_DIR + "/tests/lsan.supp " + WYVORN_BINARY_DIR +
                    "/tests/openssl-leak " + what + " 2>&1";
  LeakerRun run{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  int st = pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

TEST(LeakSuppressions, ForgiveTheRandomSourcesThreadStateButNotAnSslObject) {
  LeakerRun ssl = run_leaker("ssl");
  EXPECT_NE(ssl.status, 0) << ssl.output;
  EXPECT_NE(ssl.output.find("LeakSanitizer"), std::string::npos) << ssl.output;
  EXPECT_NE(ssl.output.find("SSL_new"), std::string::npos) << ssl.output;

  LeakerRun rnd = run_leaker("random");
  EXPECT_EQ(rnd.status, 0) << rnd.output;
  EXPECT_EQ(rnd.output.find("LeakSanitizer"), std::string::npos) << rnd.output;
}

#endif

}  // namespace
