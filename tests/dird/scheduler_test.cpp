// Tests of the scheduler: look-ahead over Run lines and build times, start order, last_run, disabled jobs, clock jumps.
#include "dird/scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dird/dir_jcr.h"
#include "dird/job.h"
#include "dird_test_util.h"

namespace {

// 2027-03-05 (a Friday) at hh:mm:ss, UTC.
time_t at(int hh, int mm, int ss = 0) {
  struct tm tm {};
  tm.tm_year = 2027 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return timegm(&tm);
}

std::string hhmm(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof(buf), "%H:%M", &tm);
  return buf;
}

// A clock the test moves: each sleep advances it by the time asked, plus a
// jump on the sleep numbered `jump_at`.
struct FakeClock {
  time_t now;
  int sleeps = 0;
  int jump_at = -1;
  time_t jump = 0;
  static time_t get(void* ctx) { return static_cast<FakeClock*>(ctx)->now; }
  static void sleep(void* ctx, int secs) {
    auto* c = static_cast<FakeClock*>(ctx);
    c->now += secs;
    if (c->sleeps++ == c->jump_at) c->now += c->jump;
  }
};

const char* kSchedules =
    "Schedule {\n  Name = Nightly\n  Run = Full daily at 02:30\n}\n"
    "Schedule {\n  Name = Quarter\n  Run = Level=Incremental hourly at 0:15\n}\n"
    "Schedule {\n  Name = Always\n  Run = Full\n}\n"
    "Schedule {\n  Name = Weekends\n  Run = sat-sun at 02:30\n}\n";

std::string job(const std::string& name, const std::string& schedule, const std::string& more = "") {
  return "Job {\n  Name = " + name + "\n  Type = Admin\n  Messages = Standard\n  Pool = Default\n"
         "  Client = cl\n  FileSet = FS\n  Storage = File\n  Schedule = " + schedule + "\n" + more + "}\n";
}

class Scheduler : public ::testing::Test {
 protected:
  FakeClock clock;
  std::string dir;
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir = dirtest::make_temp_dir();
    std::string conf = dirtest::base_config(
        dir, std::string(kSchedules) + job("Nightly", "Nightly") + job("Quarter", "Quarter", "  Priority = 5\n") +
                 job("Always", "Always") + job("Weekend", "Weekends") +
                 job("Off", "Always", "  Enabled = no\n"));
    ASSERT_TRUE(dirtest::load_config(dirtest::write_file(dir, "dir.conf", conf)));
    // Each test is a Director start: an earlier test's list names freed
    // resources, and its calls or its term_scheduler must not count here.
    reset_scheduler();
    SchedulerClock c{FakeClock::get, FakeClock::sleep, &clock};
    set_scheduler_clock(&c);
  }
  void TearDown() override {
    set_scheduler_clock(nullptr);
    reset_scheduler();
  }

  // Calls wait_for_next_job and describes what it returned: "Job@HH:MM".
  std::string next() {
    DIR_JCR* jcr = wait_for_next_job(nullptr);
    if (!jcr) return "none";
    std::string s = std::string(jcr->job->hdr.name) + "@" + hhmm(clock.now);
    b_free_jcr(jcr);
    return s;
  }
};

// Only the process's first call takes the one-shot Job: this test comes
// before every other call of wait_for_next_job in the binary.
TEST_F(Scheduler, OneShotJobIsReturnedAtOnce) {
  clock.now = at(1, 40);
  DIR_JCR* jcr = wait_for_next_job("Weekend");
  ASSERT_NE(jcr, nullptr);
  EXPECT_STREQ(jcr->job->hdr.name, "Weekend");
  EXPECT_EQ(clock.now, at(1, 40));  // no sleep
  b_free_jcr(jcr);
}

TEST_F(Scheduler, LookAheadOverBuildTimes) {
  struct Case {
    time_t built;
    std::vector<std::string> want;  // "Job@HH:MM" in start order
  } cases[] = {
      // The next hour's runs; the hour's earlier runs are past.
      {at(1, 40), {"Always@02:00", "Quarter@02:15", "Nightly@02:30"}},
      // A run 30 s ago is still started; 60 s ago it is not.
      {at(2, 30, 30), {"Nightly@02:30", "Always@03:00", "Quarter@03:15"}},
      {at(2, 31, 0), {"Always@03:00", "Quarter@03:15"}},
      // At the full hour the hour's own run is due now; both minute 0 runs are listed.
      {at(2, 0, 0), {"Always@02:00", "Quarter@02:15", "Nightly@02:30", "Always@03:00", "Quarter@03:15"}},
      // Over midnight: the next day's hour 0.
      {at(23, 50), {"Always@00:00", "Quarter@00:15"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const due_run& dr : find_runs(c.built)) got.push_back(std::string(dr.job->hdr.name) + "@" + hhmm(dr.runtime));
    EXPECT_EQ(got, c.want) << "built at " << hhmm(c.built);
  }
}

TEST_F(Scheduler, EqualTimesStartInPriorityOrder) {
  // Always (priority 10) and a second job at minute 0 with priority 5.
  std::string conf = dirtest::base_config(dir, std::string(kSchedules) + job("Low", "Always") +
                                                   job("High", "Always", "  Priority = 5\n"));
  ASSERT_TRUE(dirtest::load_config(dirtest::write_file(dir, "prio.conf", conf)));
  std::vector<due_run> runs = find_runs(at(1, 59, 30));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_STREQ(runs[0].job->hdr.name, "High");
  EXPECT_STREQ(runs[1].job->hdr.name, "Low");
  EXPECT_EQ(runs[0].Priority, 5);
}

TEST_F(Scheduler, StartsRunsAtTheirTimeAndOnlyOnce) {
  clock.now = at(1, 40);
  EXPECT_EQ(next(), "Always@02:00");
  // A Job disabled after the list was built is dropped at its start time.
  JOB* quarter = (JOB*)GetResWithName(DIR_RES_JOB, "Quarter");
  ASSERT_NE(quarter, nullptr);
  quarter->enabled = false;
  EXPECT_EQ(next(), "Nightly@02:30");
  quarter->enabled = true;
  // The list is built again in the same hour: Nightly's last_run keeps it out.
  EXPECT_EQ(next(), "Always@03:00");
  EXPECT_EQ(next(), "Quarter@03:15");
}

TEST_F(Scheduler, ClockJumpRebuildsTheList) {
  clock.now = at(1, 40);
  clock.jump_at = 0;  // the first sleep ends an hour late
  clock.jump = 3600;
  // Without the rebuild 02:00 would start late at 02:41; it is skipped instead.
  EXPECT_EQ(next(), "Always@03:00");
}

TEST_F(Scheduler, RunOverridesAndOneShotJob) {
  clock.now = at(1, 40);
  DIR_JCR* jcr = wait_for_next_job(nullptr);
  ASSERT_NE(jcr, nullptr);
  // Always runs from "Run = Full": the Run line's level replaces the Job's.
  EXPECT_STREQ(jcr->job->hdr.name, "Always");
  EXPECT_EQ(jcr->JobLevel, LEVEL_FULL);
  b_free_jcr(jcr);
  term_scheduler();
  EXPECT_EQ(wait_for_next_job(nullptr), nullptr);
}

}  // namespace
