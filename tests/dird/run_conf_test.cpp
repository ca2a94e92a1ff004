// Tests of Schedule "run" lines: overrides and calendar bitmaps.
#include <gtest/gtest.h>

#include <string>

#include "dird/dird_conf.h"
#include "dird/run_conf.h"
#include "tests/lib/conf_test_util.h"

using conf_test::first_error;
using conf_test::parse_text;

namespace {

// Checks how a Schedule's run line becomes a RUN record. Each line is placed by parse_run into a
// small configuration that begins with these resources, so overrides such as Pool= or Storage=
// have something to refer to. The calendar test turns the record's bitmaps into text with bits()
// and compares them with the expected positions, and the other tests look at overrides, chaining
// and error messages. A RUN belongs to the parsed configuration and must not be used after
// free_config_resources.
const char* kRefs =
    "Messages {\n name = msgs\n}\n"
    "Storage {\n name = st\n address = localhost\n password = \"pw\"\n device = dev1\n"
    " media type = File\n}\n"
    "Pool {\n name = pool1\n pool type = Backup\n}\n";

// The set bits of a map as "0 1 2".
std::string bits(const uint8_t* map, int nbits) {
  std::string out;
  for (int i = 0; i < nbits; i++) {
    if (run_bit_is_set(i, map)) {
      if (!out.empty()) out += ' ';
      out += std::to_string(i);
    }
  }
  return out;
}

// The text for a map with its first n bits set. The literal supplies 64 bits, enough for the
// largest map used here, the 54 weeks.
std::string all(int n) { return bits((const uint8_t*)"\xff\xff\xff\xff\xff\xff\xff\xff", n); }

class RunConfTest : public ::testing::Test {
 protected:
  void SetUp() override { init_dird_config_tables(); }
  void TearDown() override { free_config_resources(); }
  // Parses one run line; the RUN or null.
  static RUN* parse_run(const std::string& line) {
    std::string text = std::string(kRefs) + "Schedule {\n name = s\n run = " + line + "\n}\n";
    // A refused line gives null, and the reason is then available from first_error().
    if (!parse_text(text)) return nullptr;
    return ((SCHEDULE*)GetResWithName(DIR_RES_SCHEDULE, "s"))->run;
  }
};

TEST_F(RunConfTest, CalendarItemsSetTheirMaps) {
  struct Case {
    const char* line;
    // Days of the month, months and week positions are stored from 0, so day 5 is bit 4 and "1st"
    // is bit 0; hours and week numbers are their own bit, and Sunday is 0. A range whose start is
    // above its end wraps round: nov-feb sets 10, 11, 0 and 1, and 31-1 sets 30 and 0.
    std::string hour, mday, month, wday, wom, woy;
    // There is one minute for the whole line, so "at 1:30 2:45" sets hours 1 and 2 but keeps only
    // 45.
    int minute;
  };
  // A map the line does not mention has all its bits set, meaning no restriction. These are the
  // texts for such full maps.
  const std::string H = all(24), MD = all(31), MO = all(12), WD = all(7), WM = all(5),
                    WY = all(54);
  const Case cases[] = {
      {"Full 1st sun at 23:05", "23", MD, MO, "0", "0", WY, 5},
      {"Level=Differential mon-fri at 2:00am", "2", MD, MO, "1 2 3 4 5", WM, WY, 0},
      {"fri-mon", H, MD, MO, "0 1 5 6", WM, WY, 0},
      // Without am/pm a time is a 24-hour time.
      {"at 12:30", "12", MD, MO, WD, WM, WY, 30},
      {"at 12:30am", "0", MD, MO, WD, WM, WY, 30},
      {"at 0:30", "0", MD, MO, WD, WM, WY, 30},
      {"at 12:30pm", "12", MD, MO, WD, WM, WY, 30},
      {"at 1:30pm", "13", MD, MO, WD, WM, WY, 30},
      {"at 1:30 2:45", "1 2", MD, MO, WD, WM, WY, 45},
      {"hourly at 0:15", H, MD, MO, WD, WM, WY, 15},
      {"1-31", H, MD, MO, WD, WM, WY, 0},
      {"31-1", H, "0 30", MO, WD, WM, WY, 0},
      {"w00-w53", H, MD, MO, WD, WM, WY, 0},
      {"w51-w01", H, MD, MO, WD, WM, "0 1 51 52 53", 0},
      // Ranges whose ends are equal name one day or week, not all of them.
      {"5-5", H, "4", MO, WD, WM, WY, 0},
      {"w10-w10", H, MD, MO, WD, WM, "10", 0},
      {"1, 15 jan,Mar", H, "0 14", "0 2", WD, WM, WY, 0},
      {"nov-feb", H, MD, "0 1 10 11", WD, WM, WY, 0},
      {"second-fourth Saturday", H, MD, MO, "6", "1 2 3", WY, 0},
      {"w02 on monday", H, MD, MO, "1", WM, "2", 0},
      {"daily at 3:00", "3", MD, MO, WD, WM, WY, 0},
      {"weekly monthly", H, MD, MO, WD, WM, WY, 0},
      {"Incremental", H, MD, MO, WD, WM, WY, 0},
  };
  for (const Case& c : cases) {
    RUN* run = parse_run(c.line);
    ASSERT_NE(run, nullptr) << c.line << ": " << first_error();
    EXPECT_EQ(bits(run->hour, 24), c.hour) << c.line;
    EXPECT_EQ(bits(run->mday, 31), c.mday) << c.line;
    EXPECT_EQ(bits(run->month, 12), c.month) << c.line;
    EXPECT_EQ(bits(run->wday, 7), c.wday) << c.line;
    EXPECT_EQ(bits(run->wom, 5), c.wom) << c.line;
    EXPECT_EQ(bits(run->woy, 54), c.woy) << c.line;
    EXPECT_EQ(run->minute, c.minute) << c.line;
    EXPECT_EQ(run->last_run, 0) << c.line;
    // Frees this case's schedule, so the next lookup of "s" can't find it.
    free_config_resources();
  }
}

TEST_F(RunConfTest, OverridesAndLevels) {
  RUN* run = parse_run(
      "Level=Full Pool=pool1 FullPool=pool1 Storage=st Messages=msgs Priority=5 SpoolData=yes "
      "WritePartAfterJob=no daily at 1:00");
  ASSERT_NE(run, nullptr) << first_error();
  POOL* pool = (POOL*)GetResWithName(DIR_RES_POOL, "pool1");
  EXPECT_EQ(run->level, 'F');
  EXPECT_EQ(run->JobType, 'B');
  // The pools must be the very resource found by name, not just one with an equal name.
  EXPECT_EQ(run->pool, pool);
  EXPECT_EQ(run->full_pool, pool);
  // Pool= does not spread to the pools for single levels; one that was not given stays null.
  EXPECT_EQ(run->inc_pool, nullptr);
  EXPECT_EQ(run->storage, (STORE*)GetResWithName(DIR_RES_STORAGE, "st"));
  EXPECT_EQ(run->msgs, (MSGS*)GetResWithName(DIR_RES_MESSAGES, "msgs"));
  EXPECT_EQ(run->Priority, 5);
  EXPECT_TRUE(run->spool_data);
  EXPECT_TRUE(run->spool_data_set);
  EXPECT_FALSE(run->write_part_after_job);
  // The separate flag tells an explicit "no" from an option that was left out, since the value is
  // false in both cases.
  EXPECT_TRUE(run->write_part_after_job_set);

  // From here on the earlier run and pool pointers are invalid.
  free_config_resources();
  // A level may stand without "Level=", and it also decides the job type: this one makes the run a
  // Verify job.
  run = parse_run("VolumeToCatalog sun");
  ASSERT_NE(run, nullptr) << first_error();
  EXPECT_EQ(run->level, 'O');
  EXPECT_EQ(run->JobType, 'V');
  EXPECT_FALSE(run->spool_data_set);
}

// Each new line is put in front of the earlier ones, so the chain reads Incremental, Full, then
// null.
TEST_F(RunConfTest, LinesAreChainedLastFirst) {
  ASSERT_TRUE(parse_text(std::string(kRefs) +
                         "Schedule {\n name = s\n run = Full sun\n run = Incremental mon\n}\n"))
      << first_error();
  RUN* run = ((SCHEDULE*)GetResWithName(DIR_RES_SCHEDULE, "s"))->run;
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->level, 'I');
  ASSERT_NE(run->next, nullptr);
  EXPECT_EQ(run->next->level, 'F');
  EXPECT_EQ(run->next->next, nullptr);
}

// Both ends of a range must be of the same kind, which rules out jan-mon. Equal ends are refused
// for names (mon-mon), although 5-5 and w10-w10 are accepted for days and weeks.
TEST_F(RunConfTest, BadLinesAreRefused) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"w54", "Week number out of range (0-53)"},
      {"w00-w54", "Week number out of range (0-53)"},
      {"mon-mon", "Invalid month, weekday or position range"},
      {"jan-mon", "Invalid month, weekday or position range"},
      {"noon-mon", "Invalid month, week or position day range"},
      {"0-5", "Bad day range specification."},
      {"32", "Day number out of range (1-31)"},
      {"2:00", "Time must be preceded by keyword AT."},
      {"at 24:00", "Bad time specification."},
      {"at 1:60", "Bad time specification."},
      {"at 1:30xm", "Bad time specification."},
      {"fortnightly", "Job type field: fortnightly in run record not found"},
      {"Level=Weekly", "Job level field: Weekly not found in run record"},
      {"Pool=Nosuch sun", "Could not find specified Pool Resource: Nosuch"},
      {"Storage=Nosuch sun", "Could not find specified Storage Resource: Nosuch"},
      {"Messages=Nosuch sun", "Could not find specified Messages Resource: Nosuch"},
      {"SpoolData=maybe", "Expect a YES or NO, got: maybe"},
      {"Priority sun", "Expected an equals, got: sun"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_run(c.line), nullptr) << c.line;
    // Looks for the message as part of the error, so text around it does not matter.
    EXPECT_NE(first_error().find(c.message), std::string::npos) << c.line << ": " << first_error();
    // A refused line must leave no schedule behind; the loop itself frees nothing between cases.
    EXPECT_EQ(GetNextRes(DIR_RES_SCHEDULE, nullptr), nullptr) << c.line;
  }
}

}  // namespace
