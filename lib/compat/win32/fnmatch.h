// Stand-in for the POSIX fnmatch header on Windows (lib/compat_win32.cpp):
// "*", "?", "[...]" (with "!" or "^" negation and ranges) and "\\" quoting.
#pragma once
#define FNM_NOMATCH 1
#define FNM_NOESCAPE 1
#define FNM_PATHNAME 2
#define FNM_PERIOD 4
#define FNM_CASEFOLD 16
int fnmatch(const char* pattern, const char* string, int flags);
