// Stand-in for the POSIX wordexp header on Windows (lib/compat_win32.cpp):
// "~" at the start (the profile folder) and $NAME / ${NAME} from the
// environment; a command substitution gives WRDE_CMDSUB; words split at
// blanks. No quoting, globbing or arithmetic.
#pragma once
#include <cstddef>
#define WRDE_NOCMD 4
#define WRDE_BADCHAR 1
#define WRDE_CMDSUB 4
#define WRDE_NOSPACE 3
#define WRDE_SYNTAX 5
typedef struct {
  size_t we_wordc;
  char** we_wordv;
  size_t we_offs;
} wordexp_t;
int wordexp(const char* words, wordexp_t* we, int flags);
void wordfree(wordexp_t* we);
