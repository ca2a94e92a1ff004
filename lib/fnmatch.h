// Shell wildcard matching of names (job, client and device patterns, file names).
#pragma once

// The platform's POSIX fnmatch is used as it is:
//   int fnmatch(const char* pattern, const char* string, int flags);
// returns 0 on a match and FNM_NOMATCH otherwise. With flags 0, "*" and "?"
// also match "/" and a leading ".", and "\\" quotes the next character.
#include <fnmatch.h>
