// Clock readings and date-time texts.
#pragma once

#include "lib/base.h"

// Size of a buffer that holds any date-time text below.
constexpr int MAX_TIME_LENGTH = 50;

// Now, in microseconds since the epoch.
btime_t get_current_btime();

// Seconds of a btime.
utime_t btime_to_utime(btime_t t);

// Local-time texts of `tim` (seconds since the epoch) in `dt` of `maxlen`
// bytes (MAX_TIME_LENGTH holds any of them); each returns dt:
//   bstrftime     "21-Dec-2026 20:11"
//   bstrftimes    "21-Dec-2026 20:11:26"  (with seconds)
//   bstrftime_nc  "21-Dec-26 20:11"       (short: two-digit year)
//   bstrutime     "2026-12-21 20:11:26"   (the form str_to_utime reads)
char* bstrftime(char* dt, int maxlen, utime_t tim);
char* bstrftimes(char* dt, int maxlen, utime_t tim);
char* bstrftime_nc(char* dt, int maxlen, utime_t tim);
char* bstrutime(char* dt, int maxlen, utime_t tim);

// The time column of file listings: the bstrutime text of `tim` in `buf`
// (MAX_TIME_LENGTH bytes). Returns buf.
char* encode_time(utime_t tim, char* buf);

// Reads a local time "YYYY-MM-DD HH:MM:SS" (blanks allowed before and after,
// one or more blanks between date and time) into seconds since the epoch.
// Returns 0 for any other text, a field out of range (month 1-12, a day the
// month has, hour 0-23, minute and second 0-59) or a time before the epoch.
utime_t str_to_utime(const char* str);
