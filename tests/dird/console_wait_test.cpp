// The wait command ends at its time limit and when its console goes away, while a job stays registered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dird/console/ua.h"
#include "dird/console/ua_admin.h"
#include "dird/console/ua_cmds.h"
#include "dird/job.h"
#include "tests/dird/scripted_peer.h"

using dirtest::ScriptedPeer;

namespace {

double run_wait(const char* line, bool close_console, std::string* seen) {
  DIR_JCR* job = new_dir_jcr();  // a job that never ends while the command waits
  job->JobId = 5;
  ScriptedPeer peer;
  peer.start([&](ScriptedPeer& p) {
    if (close_console) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      p.fail_silently_close();
      return;
    }
    *seen = p.next();
  });
  UAContext* ua = new_ua_context(nullptr);
  ua->sock = peer.director();
  pm_strcpy(ua->cmd, line);
  parse_ua_args(ua);
  auto start = std::chrono::steady_clock::now();
  wait_cmd(ua, ua->cmd);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peer.join();
  ua->sock = nullptr;
  free_ua_context(ua);
  b_free_jcr(job);
  return took;
}

TEST(ConsoleWait, EndsAtItsLimitAndWhenTheConsoleGoesAway) {
  std::string seen;
  EXPECT_LT(run_wait("wait", true, &seen), 3.0);
  double took = run_wait("wait timeout=1", false, &seen);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(seen, "Wait timed out.\n");
}

}  // namespace
