// Scanning text: bounded sscanf, command-line splitting, blank skipping.
#pragma once

#include "lib/mem_pool.h"

// A sscanf for protocol lines that never writes past a buffer and never
// splits a word. Conversions: %d %u (int, unsigned), %ld %lu (long),
// %lld %llu (long long), %Ns (a word of at most N characters into a buffer
// of N + 1 bytes; N is required) and %%. Numbers and words skip leading
// blanks; a blank in the format matches any run of blanks, none included;
// every other format character must match itself.
// Returns the number of values stored; the scan stops at the first field that
// does not match, whose number does not fit its type (a "-" for %u included)
// or whose word is longer than its width. Returns -1 for a format this
// function refuses (a %s without width, an unknown conversion).
int bsscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

// Splits a command line into at most `max_args` words: blanks separate words,
// double quotes group blanks into a word and are removed. Each word
// "keyword=value" gives argk[i] = keyword and argv[i] = value; a word without
// an unquoted "=" gives argv[i] = null. The words live in `args` (a copy of
// `cmd`, grown as needed; owned by the caller). False for an unterminated
// quote or more than max_args words; *argc then counts the words kept.
bool parse_args(const char* cmd, POOLMEM*& args, int* argc, char** argk, char** argv, int max_args);

// As parse_args, but "=" is an ordinary character: every argv[i] is null.
bool parse_args_only(const char* cmd, POOLMEM*& args, int* argc, char** argk, char** argv, int max_args);

// Advance *msg past blanks (skip_spaces) or past non-blanks (skip_nonspaces).
// True when *msg then points at a character that is not the final null; a
// null *msg stays null and gives false.
bool skip_spaces(char** msg);
bool skip_nonspaces(char** msg);
bool skip_spaces(const char** msg);
bool skip_nonspaces(const char** msg);

// Removes trailing blanks, tabs, carriage returns and newlines from `cmd`.
void strip_trailing_junk(char* cmd);
