// Clock readings and date-time texts in local time.
#include "lib/btime.h"

#include <sys/time.h>

#include <cctype>
#include <ctime>

namespace {

// The text functions below differ only in the format they pass here. With maxlen 0 or less dt is
// not written, not even terminated.
char* format_time(char* dt, int maxlen, utime_t tim, const char* fmt) {
  if (maxlen <= 0) {
    return dt;
  }
  time_t t = time_t(tim);
  struct tm tm;
  // strftime returns 0 when text and NUL do not fit, leaving dt undefined; the caller then gets an
  // empty string.
  if (localtime_r(&t, &tm) == nullptr || strftime(dt, size_t(maxlen), fmt, &tm) == 0) {
    dt[0] = '\0';
  }
  return dt;
}

// Reads exactly `width` digits at *p into *out and advances *p.
bool fixed_digits(const char** p, int width, int* out) {
  int v = 0;
  for (int i = 0; i < width; i++) {
    // A NUL is no digit, so a short text ends the scan here; *p and *out change only on success.
    if (!isdigit(static_cast<unsigned char>((*p)[i]))) {
      return false;
    }
    v = v * 10 + ((*p)[i] - '0');
  }
  *p += width;
  *out = v;
  return true;
}

bool expect(const char** p, char c) {
  if (**p != c) {
    return false;
  }
  (*p)++;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, as it indexes the table.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

btime_t get_current_btime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return btime_t(tv.tv_sec) * 1000000 + btime_t(tv.tv_usec);
}

utime_t btime_to_utime(btime_t t) { return utime_t(t / 1000000); }

char* bstrftime(char* dt, int maxlen, utime_t tim) { return format_time(dt, maxlen, tim, "%d-%b-%Y %H:%M"); }

char* bstrftimes(char* dt, int maxlen, utime_t tim) { return format_time(dt, maxlen, tim, "%d-%b-%Y %H:%M:%S"); }

char* bstrftime_nc(char* dt, int maxlen, utime_t tim) { return format_time(dt, maxlen, tim, "%d-%b-%y %H:%M"); }

char* bstrutime(char* dt, int maxlen, utime_t tim) { return format_time(dt, maxlen, tim, "%Y-%m-%d %H:%M:%S"); }

char* encode_time(utime_t tim, char* buf) { return bstrutime(buf, MAX_TIME_LENGTH, tim); }

utime_t str_to_utime(const char* str) {
  const char* p = str;
  while (*p == ' ' || *p == '\t') {
    p++;
  }
  int year, month, day, hour, min, sec;
  // Widths are exact: "2026-1-05" fails because '-' stands where the second month digit must be.
  if (!fixed_digits(&p, 4, &year) || !expect(&p, '-') || !fixed_digits(&p, 2, &month) || !expect(&p, '-') ||
      !fixed_digits(&p, 2, &day)) {
    return 0;
  }
  if (*p != ' ' && *p != '\t') {
    return 0;
  }
  while (*p == ' ' || *p == '\t') {
    p++;
  }
  if (!fixed_digits(&p, 2, &hour) || !expect(&p, ':') || !fixed_digits(&p, 2, &min) || !expect(&p, ':') ||
      !fixed_digits(&p, 2, &sec)) {
    return 0;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
    p++;
  }
  // The month range is tested before days_in_month is called, which would otherwise read outside
  // its table.
  if (*p != '\0' || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      min > 59 || sec > 59) {
    return 0;
  }
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0: 2026-12 is stored as 126 and 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // mktime reports failure as -1. The epoch second itself also yields 0, the same result as
  // unreadable text.
  if (t <= 0) {
    return 0;
  }
  return utime_t(t);
}
