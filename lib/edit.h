// Editing numbers and durations into text, and reading numbers, sizes and
// durations from text.
#pragma once

#include <cstdint>

#include "lib/base.h"

// Buffer size that holds any text of the edit_* functions below.
constexpr int EDIT_BUF_SIZE = 80;

// Decimal text of `val` in `buf` (at least 27 bytes). Returns buf.
char* edit_uint64(uint64_t val, char* buf);
char* edit_int64(int64_t val, char* buf);

// Decimal text with a comma between groups of three digits ("1,234,567") in
// `buf` (at least 27 bytes). Returns buf.
char* edit_uint64_with_commas(uint64_t val, char* buf);

// `val` below 1024 as a plain number; otherwise scaled by powers of 1024 with
// two decimals and a unit letter, "1.50 K", "3.00 G" (K M G T P E), in `buf`
// (at least 27 bytes). The letters read back with size_to_uint64's k, m, g.
char* edit_uint64_with_suffix(uint64_t val, char* buf);

// A duration as words, "1 year 2 months 3 days 4 hours 5 mins 6 secs", zero
// parts left out, "0 secs" for zero, a leading "-" for a negative value, with
// the units duration_to_utime reads back (a month is 30 days, a year 365).
// Written into `buf` of `buflen` bytes (EDIT_BUF_SIZE holds any value).
// Returns buf.
char* edit_utime(utime_t val, char* buf, int buflen);

// Reads a duration: one or more pairs of a whole number and an optional unit,
// blanks allowed around each, added up ("1 day 12 hours", "1d12h", "90").
// Units, in any letter case: seconds, minutes, hours, days, weeks, months
// (30 days), quarters (90 days), years (365 days), each also as any leading
// part of its name that no other unit shares ("s", "sec", "mi", "h", "d",
// "w", "mo", "q", "y") and as "secs", "mins", "hr", "hrs", "yr", "yrs". A
// number without a unit counts seconds. False, with `*value` untouched, for
// empty text, anything else in it, an ambiguous unit ("m") or overflow.
bool duration_to_utime(const char* str, utime_t* value);

// Reads a byte count from the first `str_len` bytes of `str` (stopping early
// at a null): a whole number, blanks, an optional unit in any letter case:
// k 1024, kb 1000, m 1024^2, mb 1000^2, g 1024^3, gb 1000^3. False, with
// `*value` untouched, for empty text, anything else in it or overflow.
bool size_to_uint64(const char* str, int str_len, uint64_t* value);

// The integer at the start of `str` after leading blanks and an optional
// sign; 0 when no digit follows. A value beyond the int64 range gives the
// nearest limit. Check the text with is_a_number first when it may be bad.
int64_t str_to_int64(const char* str);

// True when `n` is a decimal number: an optional sign, digits with an
// optional fraction (at least one digit in all), an optional exponent
// ("e" or "E", optional sign, digits), nothing else.
bool is_a_number(const char* n);

// Replaces each blank of `str` with the byte 0x01, so that a name travels as
// one word inside a protocol line; unbash_spaces restores the blanks.
void bash_spaces(char* str);
void unbash_spaces(char* str);
