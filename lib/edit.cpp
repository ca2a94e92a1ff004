// Number and duration editing; number, size and duration parsing.
#include "lib/edit.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Turns numbers, sizes and durations into text and back. The editing calls write into the caller's
// buffer and return it, so they can be used directly as arguments. The duration and size parsers
// share one scanner for a number with an optional unit, and set their result only when the whole
// input is valid. Durations use fixed lengths in seconds, so a month is 30 days and a year 365,
// whatever the calendar says.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kWeek = 7 * kDay;
constexpr int64_t kMonth = 30 * kDay;
constexpr int64_t kQuarter = 90 * kDay;
constexpr int64_t kYear = 365 * kDay;

struct DurationUnit {
  const char* name;    // full name; any unshared leading part also matches
  const char* alias1;  // further accepted spellings, or null
  const char* alias2;
  int64_t seconds;
};

// Leading parts are matched against the full names only, so the aliases cover spellings that are
// not one, such as "hrs" or "mins".
const DurationUnit kDurationUnits[] = {
    {"seconds", "secs", nullptr, 1},     {"minutes", "mins", nullptr, kMinute},
    {"hours", "hr", "hrs", kHour},       {"days", nullptr, nullptr, kDay},
    {"weeks", nullptr, nullptr, kWeek},  {"months", nullptr, nullptr, kMonth},
    {"quarters", nullptr, nullptr, kQuarter}, {"years", "yr", "yrs", kYear},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool word_is(const char* word, size_t len, const char* text) {
  return text != nullptr && strlen(text) == len && strncasecmp(word, text, len) == 0;
}

// Finds the unit of a word; null when none or more than one matches.
const DurationUnit* find_duration_unit(const char* word, size_t len) {
  const DurationUnit* found = nullptr;
  for (const DurationUnit& u : kDurationUnits) {
    if (word_is(word, len, u.alias1) || word_is(word, len, u.alias2) || word_is(word, len, u.name)) {
      return &u;  // an exact spelling is never ambiguous
    }
    if (len <= strlen(u.name) && strncasecmp(word, u.name, len) == 0) {
      if (found != nullptr) {
        return nullptr;
      }
      found = &u;
    }
  }
  return found;
}

// Reads the digits at s[*i] into *out; false when there are none or the value
// exceeds `limit`.
bool read_digits(const char* s, size_t n, size_t* i, uint64_t limit, uint64_t* out) {
  size_t start = *i;
  uint64_t v = 0;
  while (*i < n && isdigit(static_cast<unsigned char>(s[*i]))) {
    unsigned d = unsigned(s[*i] - '0');
    // Tests before multiplying, so v never wraps. With limit INT64_MAX and v at
    // 922337203685477580, a digit 7 still fits and an 8 is refused.
    if (v > (limit - d) / 10) {
      return false;
    }
    v = v * 10 + d;
    (*i)++;
  }
  if (*i == start) {
    return false;
  }
  *out = v;
  return true;
}

void skip_blanks(const char* s, size_t n, size_t* i) {
  while (*i < n && is_blank(s[*i])) {
    (*i)++;
  }
}

// Reads "number [blanks] [unit letters]" at s[*i]: the number into *count,
// the unit word's start and length into *word and *word_len (0 for none).
bool read_number_and_unit(const char* s, size_t n, size_t* i, uint64_t limit, uint64_t* count, size_t* word,
                          size_t* word_len) {
  if (!read_digits(s, n, i, limit, count)) {
    return false;
  }
  skip_blanks(s, n, i);
  *word = *i;
  while (*i < n && isalpha(static_cast<unsigned char>(s[*i]))) {
    (*i)++;
  }
  *word_len = *i - *word;
  return true;
}

}  // namespace

// buf must hold 27 bytes, the bound used by the fixed-size editors here.
char* edit_uint64(uint64_t val, char* buf) {
  snprintf(buf, 27, "%" PRIu64, val);
  return buf;
}

char* edit_int64(int64_t val, char* buf) {
  snprintf(buf, 27, "%" PRId64, val);
  return buf;
}

// The largest value has 20 digits and 6 commas, which with the terminator fills exactly 27 bytes.
char* edit_uint64_with_commas(uint64_t val, char* buf) {
  char digits[27];
  int n = snprintf(digits, sizeof digits, "%" PRIu64, val);
  char* p = buf;
  for (int i = 0; i < n; i++) {
    // A comma goes where a multiple of three digits remains: 1234567 gets them before the 2 and
    // the 5, giving 1,234,567.
    if (i > 0 && (n - i) % 3 == 0) {
      *p++ = ',';
    }
    *p++ = digits[i];
  }
  *p = '\0';
  return buf;
}

char* edit_uint64_with_suffix(uint64_t val, char* buf) {
  static const char kSuffix[] = "KMGTPE";
  if (val < 1024) {
    return edit_uint64(val, buf);
  }
  double v = double(val);
  int unit = -1;
  // Values from 1024 up pass here at least once, so unit is a valid index afterwards; 1536 becomes
  // "1.50 K". The bound of 5 stops at the last suffix.
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    unit++;
  }
  snprintf(buf, 27, "%.2f %c", v, kSuffix[unit]);
  return buf;
}

char* edit_utime(utime_t val, char* buf, int buflen) {
  static const struct {
    int64_t seconds;
    const char* one;
    const char* many;
  } kParts[] = {{kYear, "year", "years"}, {kMonth, "month", "months"}, {kDay, "day", "days"},
                {kHour, "hour", "hours"}, {kMinute, "min", "mins"},    {1, "sec", "secs"}};
  if (buflen <= 0) {
    return buf;
  }
  buf[0] = '\0';
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit in int64_t.
  uint64_t rest = val < 0 ? uint64_t(0) - uint64_t(val) : uint64_t(val);
  int len = 0;
  if (val < 0) {
    len += snprintf(buf + len, size_t(buflen - len), "-");
  }
  if (rest == 0) {
    snprintf(buf + len, size_t(buflen - len), "0 secs");
    return buf;
  }
  bool first = true;
  for (const auto& part : kParts) {
    // Largest unit first, each taking what the one before left: 3661 gives "1 hour 1 min 1 sec".
    // As a year is not twelve 30-day months, 364 days gives "12 months 4 days".
    uint64_t count = rest / uint64_t(part.seconds);
    if (count == 0) {
      continue;
    }
    rest -= count * uint64_t(part.seconds);
    // snprintf returns the length it wanted, so after a cut len can exceed buflen; stopping here
    // keeps the size passed below from going negative.
    if (len >= buflen - 1) {
      break;
    }
    len += snprintf(buf + len, size_t(buflen - len), "%s%" PRIu64 " %s", first ? "" : " ", count,
                    count == 1 ? part.one : part.many);
    first = false;
  }
  return buf;
}

// Adds up number and unit pairs, so "1h 30min" gives 3600 + 1800 = 5400. A number without a unit
// counts as seconds, and signs are refused.
bool duration_to_utime(const char* str, utime_t* value) {
  size_t n = strlen(str);
  size_t i = 0;
  int64_t total = 0;
  int pairs = 0;
  skip_blanks(str, n, &i);
  while (i < n) {
    uint64_t count;
    size_t word, word_len;
    // Capping at INT64_MAX makes the cast of count to int64_t below lossless.
    if (!read_number_and_unit(str, n, &i, uint64_t(INT64_MAX), &count, &word, &word_len)) {
      return false;
    }
    int64_t mult = 1;
    if (word_len > 0) {
      const DurationUnit* unit = find_duration_unit(str + word, word_len);
      if (unit == nullptr) {
        return false;
      }
      mult = unit->seconds;
    }
    int64_t seconds;
    if (__builtin_mul_overflow(int64_t(count), mult, &seconds) || __builtin_add_overflow(total, seconds, &total)) {
      return false;
    }
    pairs++;
    skip_blanks(str, n, &i);
  }
  // An empty or blank string is an error, not a duration of zero.
  if (pairs == 0) {
    return false;
  }
  *value = total;
  return true;
}

// Takes a single number and unit. The bare letter is binary and the form with b decimal: "10k" is
// 10240, "10kb" is 10000.
bool size_to_uint64(const char* str, int str_len, uint64_t* value) {
  static const struct {
    const char* name;
    uint64_t mult;
  } kSizeUnits[] = {{"k", 1024ULL},    {"kb", 1000ULL},       {"m", 1048576ULL},
                    {"mb", 1000000ULL}, {"g", 1073741824ULL}, {"gb", 1000000000ULL}};
  // A negative str_len means the string is read to its terminator; otherwise reading stops at
  // whichever comes first.
  size_t n = str_len < 0 ? strlen(str) : strnlen(str, size_t(str_len));
  size_t i = 0;
  skip_blanks(str, n, &i);
  uint64_t count;
  size_t word, word_len;
  if (!read_number_and_unit(str, n, &i, UINT64_MAX, &count, &word, &word_len)) {
    return false;
  }
  uint64_t mult = 1;
  if (word_len > 0) {
    bool found = false;
    for (const auto& u : kSizeUnits) {
      if (word_is(str + word, word_len, u.name)) {
        mult = u.mult;
        found = true;
        break;
      }
    }
    if (!found) {
      return false;
    }
  }
  skip_blanks(str, n, &i);
  uint64_t result;
  // Anything left after the unit, such as a second number, rejects the whole string.
  if (i != n || __builtin_mul_overflow(count, mult, &result)) {
    return false;
  }
  *value = result;
  return true;
}

// Never reports an error: parsing stops at the first character that is no digit, and text without
// digits gives 0.
int64_t str_to_int64(const char* str) {
  const char* p = str;
  while (is_blank(*p)) {
    p++;
  }
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    p++;
  }
  // The negative range reaches one further, so the limit is 2^63 there.
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    unsigned d = unsigned(*p - '0');
    if (v > (limit - d) / 10) {
      // Too large a number is clamped to INT64_MAX or INT64_MIN.
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  return neg ? int64_t(uint64_t(0) - v) : int64_t(v);
}

// Accepts "5.", ".5" and "-1.5e3", but not ".", "1e" or surrounding blanks.
bool is_a_number(const char* n) {
  const char* p = n;
  if (*p == '+' || *p == '-') {
    p++;
  }
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    p++;
    digits++;
  }
  if (*p == '.') {
    p++;
    while (isdigit(static_cast<unsigned char>(*p))) {
      p++;
      digits++;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    if (*p == '+' || *p == '-') {
      p++;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) {
      return false;
    }
    while (isdigit(static_cast<unsigned char>(*p))) {
      p++;
    }
  }
  return *p == '\0';
}

// Replaces spaces in place with the byte 0x01, so that the text holds no space and keeps its
// length.
void bash_spaces(char* str) {
  for (; *str; str++) {
    if (*str == ' ') {
      *str = 0x01;
    }
  }
}

// Restores the text exactly only if it held no 0x01 before bash_spaces.
void unbash_spaces(char* str) {
  for (; *str; str++) {
    if (*str == 0x01) {
      *str = ' ';
    }
  }
}
