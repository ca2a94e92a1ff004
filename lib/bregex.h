// POSIX regular expressions for FileSet patterns and job selection.
#pragma once

#include <regex.h>

#include <cstddef>

// Compiles `pattern` into `preg`, always in the extended syntax; `cflags` are
// further POSIX flags (the value 2 callers pass is REG_ICASE here). Returns 0,
// or a POSIX error code that b_regerror explains; on failure `preg` holds
// nothing to free.
int b_regcomp(regex_t* preg, const char* pattern, int cflags);

// Matches `string` against `preg`, filling up to `nmatch` entries of `pmatch`
// (may be null when nmatch is 0). Returns 0 on a match, REG_NOMATCH otherwise.
int b_regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[], int eflags);

// Writes the text of error `errcode` for `preg` into `buf` of `bufsize` bytes.
// Returns the size the full text needs.
size_t b_regerror(int errcode, const regex_t* preg, char* buf, size_t bufsize);

// Frees what b_regcomp allocated in `preg`.
void b_regfree(regex_t* preg);
