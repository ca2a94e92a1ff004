// Number editing and the number, size and duration readers.
#include "lib/edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A month counts 30 days, a quarter 90 and a year 365. A number without a unit means seconds, even
// after other parts: "1 day 30" is 86400 + 30 = 86430.
TEST(DurationToUtime, AcceptsUnitsAbbreviationsAndSums) {
  struct Case {
    const char* text;
    utime_t seconds;
  } cases[] = {
      {"30", 30},
      {"10s", 10},
      {"3 seconds", 3},
      {"2 secs", 2},
      {"5 mins", 300},
      {"1 min", 60},
      {"1mi", 60},
      {"1 HOUR", 3600},
      {"2 hrs", 7200},
      {"1 day 12 hours", 129600},
      {"1d12h", 129600},
      {"1day12hours", 129600},
      {"2 weeks", 1209600},
      {"1 mo", 2592000},
      {"6 months", 6 * 2592000},
      {"1 quarter", 7776000},
      {"1q", 7776000},
      {"1 year", 31536000},
      {"2y", 63072000},
      {" 7 days ", 604800},
      {"1 day 30", 86430},
      {"0", 0},
  };
  for (const Case& c : cases) {
    // Starting from -1 proves that the "0" case really stores its result.
    utime_t v = -1;
    EXPECT_TRUE(duration_to_utime(c.text, &v)) << c.text;
    EXPECT_EQ(v, c.seconds) << c.text;
  }
}

// "1 m" is refused because it could be minutes or months, while "1mi" and "1 mo" are long enough
// to tell. The last three texts overflow in different places: in the number itself, in the product
// with the unit, and in the sum, where the largest 64-bit value gets 1 more.
TEST(DurationToUtime, RefusesBadTextAndLeavesTheValue) {
  const char* bad[] = {"",          "   ",         "abc",      "day",           "1 m",
                       "1.5 hours", "1 fortnight", "-1 day",   "1 day x",       "1 days,2",
                       "1 dayss",   "99999999999999999999",  "9223372036854775807 years",
                       "9223372036854775807 1"};
  for (const char* text : bad) {
    utime_t v = 42;
    EXPECT_FALSE(duration_to_utime(text, &v)) << text;
    EXPECT_EQ(v, 42) << text;
  }
}

// The b changes the base: "k" is 1024 and "kb" is 1000, in either case of letters, so "2M" is 2 *
// 1024 * 1024 = 2097152.
TEST(SizeToUint64, AcceptsUnitsOf1024And1000) {
  struct Case {
    const char* text;
    int len;
    uint64_t bytes;
  } cases[] = {
      {"100", -1, 100},
      {"1k", -1, 1024},
      {"1 kb", -1, 1000},
      {"1KB", -1, 1000},
      {"2M", -1, 2097152},
      {"2 mb", -1, 2000000},
      {"3g", -1, 3221225472ULL},
      {"3 GB ", -1, 3000000000ULL},
      {"18446744073709551615", -1, UINT64_MAX},
      {"10kXXX", 3, 10240},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    // A length of -1 in the table stands for the whole text. The reader must stop at the given
    // length, not at the null: "10kXXX" with length 3 is read as "10k", or 10240.
    int len = c.len < 0 ? int(strlen(c.text)) : c.len;
    EXPECT_TRUE(size_to_uint64(c.text, len, &v)) << c.text;
    EXPECT_EQ(v, c.bytes) << c.text;
  }
}

TEST(SizeToUint64, RefusesBadTextAndOverflow) {
  // Overflow is checked in the number and in the product: 17179869184 is 2^34, and times 2^30 that
  // gives 2^64, one more than fits. Unlike durations, sizes do not add up, so "12 34" is refused.
  const char* bad[] = {"",    "k",    "1 tb", "1.5g", "18446744073709551616", "17179869184 g",
                       "1 k b", "-1", "1 kib", "1,000", "12 34"};
  for (const char* text : bad) {
    uint64_t v = 7;
    EXPECT_FALSE(size_to_uint64(text, int(strlen(text)), &v)) << text;
    EXPECT_EQ(v, 7u) << text;
  }
}

TEST(EditNumbers, PlainCommasAndSuffix) {
  char buf[EDIT_BUF_SIZE];
  // The editors write into the caller's buffer and return its text, so each result must be
  // compared before the next call reuses the buffer.
  EXPECT_STREQ(edit_uint64(UINT64_MAX, buf), "18446744073709551615");
  EXPECT_STREQ(edit_int64(INT64_MIN, buf), "-9223372036854775808");
  struct Case {
    uint64_t v;
    const char* commas;
    const char* suffix;
  } cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1,000", "1000"},
      {1023, "1,023", "1023"},
      {1024, "1,024", "1.00 K"},
      {1536, "1,536", "1.50 K"},
      {1234567, "1,234,567", "1.18 M"},
      {1073741824, "1,073,741,824", "1.00 G"},
      {UINT64_MAX, "18,446,744,073,709,551,615", "16.00 E"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(edit_uint64_with_commas(c.v, buf), c.commas);
    // Below 1024 the number stands without a suffix; from there it is divided by powers of 1024
    // and rounded to two places. So 1234567 / 1048576 = 1.177 shows as "1.18 M", and the largest
    // value rounds up to "16.00 E".
    EXPECT_STREQ(edit_uint64_with_suffix(c.v, buf), c.suffix);
  }
}

TEST(EditUtime, WordsAndRoundTrip) {
  struct Case {
    utime_t v;
    const char* text;
  } cases[] = {
      {0, "0 secs"},
      {1, "1 sec"},
      {61, "1 min 1 sec"},
      {3600, "1 hour"},
      {90061, "1 day 1 hour 1 min 1 sec"},
      {31536000 + 2 * 2592000, "1 year 2 months"},
      {2 * 31536000 + 3 * 86400 + 7200 + 300 + 9, "2 years 3 days 2 hours 5 mins 9 secs"},
      {-60, "-1 min"},
  };
  char buf[EDIT_BUF_SIZE];
  for (const Case& c : cases) {
    // Units with a zero count are left out, except that zero itself needs "0 secs". For example
    // 90061 = 86400 + 3600 + 60 + 1 names all four units in the singular.
    EXPECT_STREQ(edit_utime(c.v, buf, sizeof buf), c.text);
  }
  // Only non-negative values make the round trip, as the duration reader refuses a minus sign.
  // INT64_MAX checks that adding the parts up again reaches the limit without being taken for an
  // overflow.
  for (utime_t v : {utime_t(59), utime_t(86399), utime_t(1234567890), INT64_MAX}) {
    utime_t back = -1;
    ASSERT_TRUE(duration_to_utime(edit_utime(v, buf, sizeof buf), &back)) << buf;
    EXPECT_EQ(back, v) << buf;
  }
}

// The two functions differ in strictness. str_to_int64 skips leading blanks, stops at the first
// character that is no digit, clamps at the 64-bit limits and gives 0 when there is no number.
// is_a_number judges the whole text, so a blank at either end or an exponent without digits makes
// it fail.
TEST(StrToInt64AndIsANumber, Table) {
  struct Case {
    const char* text;
    int64_t v;
  } values[] = {{"  42", 42}, {"-7", -7}, {"+5", 5}, {"abc", 0}, {"12abc", 12},
                {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
                {"-9223372036854775808", INT64_MIN}};
  for (const Case& c : values) {
    EXPECT_EQ(str_to_int64(c.text), c.v) << c.text;
  }
  for (const char* yes : {"0", "-1", "+2", "3.5", ".5", "5.", "1e10", "1E-3"}) {
    EXPECT_TRUE(is_a_number(yes)) << yes;
  }
  for (const char* no : {"", "-", ".", "e5", "1e", "1.2.3", " 1", "1 ", "abc", "0x10", "1e+"}) {
    EXPECT_FALSE(is_a_number(no)) << no;
  }
}

TEST(BashSpaces, RoundTrip) {
  // This has to be a writable array, since the blanks are replaced in place, one byte for one
  // byte.
  char text[] = "My  Client Name";
  bash_spaces(text);
  // The literal is split before "Client" because C is a hex digit and would be read as part of the
  // escape; the N of "Name" is not, so no split is needed there.
  EXPECT_STREQ(text, "My\x01\x01" "Client\x01Name");
  EXPECT_EQ(strchr(text, ' '), nullptr);
  unbash_spaces(text);
  EXPECT_STREQ(text, "My  Client Name");
}

}  // namespace
