// Date-time texts and their reader.
#include "lib/btime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Checks the conversion between seconds since 1970 and date texts in both directions, with the
// time zone pinned to UTC so that the expected texts hold on a machine in any zone. Formatting is
// compared with fixed texts and reading with fixed values, and a round trip then ties the two
// together.
class BtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ here; localtime_r, for one, need not look at the
    // variable again by itself.
    tzset();
  }
};

TEST_F(BtimeTest, Formats) {
  char buf[MAX_TIME_LENGTH];
  const utime_t t = 1797883886;  // 2026-12-21 20:11:26 UTC
  EXPECT_STREQ(bstrftime(buf, sizeof buf, t), "21-Dec-2026 20:11");
  EXPECT_STREQ(bstrftimes(buf, sizeof buf, t), "21-Dec-2026 20:11:26");
  EXPECT_STREQ(bstrftime_nc(buf, sizeof buf, t), "21-Dec-26 20:11");
  EXPECT_STREQ(bstrutime(buf, sizeof buf, t), "2026-12-21 20:11:26");
  EXPECT_STREQ(bstrftime(buf, sizeof buf, 0), "01-Jan-1970 00:00");
  EXPECT_STREQ(encode_time(t, buf), "2026-12-21 20:11:26");
  char tiny[4];
  // The text needs 17 characters and a terminator, so four bytes must give an empty string, not a
  // cut date.
  EXPECT_STREQ(bstrftime(tiny, sizeof tiny, t), "");
}

TEST_F(BtimeTest, StrToUtimeReadsTheBstrutimeForm) {
  struct Case {
    const char* text;
    utime_t v;
  } cases[] = {
      {"2026-12-21 20:11:26", 1797883886},
      {"  2026-12-21   20:11:26 \n", 1797883886},
      {"2024-02-29 00:00:00", 1709164800},
      {"1970-01-01 00:00:01", 1},
      // Refused: 0.
      {"", 0},
      {"2026-12-21", 0},
      {"2026-13-01 00:00:00", 0},
      {"2026-00-01 00:00:00", 0},
      {"2026-02-29 00:00:00", 0},
      {"2026-04-31 00:00:00", 0},
      {"2026-12-21 24:00:00", 0},
      {"2026-12-21 20:60:00", 0},
      {"2026-12-21 20:11:60", 0},
      {"2026-12-21T20:11:26", 0},
      {"2026-12-21 20:11:26x", 0},
      {"26-12-21 20:11:26", 0},
      {"2026-12-21 20:11", 0},
      {"1969-12-31 23:59:59", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str_to_utime(c.text), c.v) << c.text;
  }
  char buf[MAX_TIME_LENGTH];
  // Starts at 1 because 0 is also the answer for refused text; the others include 29 February 2000
  // and the last second of 2099, which is beyond a signed 32-bit count.
  for (utime_t t : {utime_t(1), utime_t(951782400), utime_t(1797883886), utime_t(4102444799)}) {
    EXPECT_EQ(str_to_utime(bstrutime(buf, sizeof buf, t)), t) << buf;
  }
}

TEST_F(BtimeTest, CurrentBtimeAgreesWithTheClock) {
  time_t before = time(nullptr);
  btime_t now = get_current_btime();
  time_t after = time(nullptr);
  // time() reads a coarse clock that may lag the precise one by a tick, so
  // across a second's turn it can still show the second before.
  EXPECT_GE(btime_to_utime(now), before);
  EXPECT_LE(btime_to_utime(now), after + 1);
}

}  // namespace
