// Stand-in for the POSIX regex header on Windows: extended regular
// expressions through std::regex's POSIX extended grammar.
// Implemented in lib/compat_regex_win32.cpp.
#pragma once
#include <cstddef>

#define REG_EXTENDED 1
#define REG_ICASE 2
#define REG_NOSUB 4
#define REG_NEWLINE 8
#define REG_NOTBOL 1
#define REG_NOTEOL 2
#define REG_NOMATCH 1
#define REG_BADPAT 2
#define REG_ESPACE 12

typedef long regoff_t;
typedef struct {
  regoff_t rm_so;
  regoff_t rm_eo;
} regmatch_t;
typedef struct {
  size_t re_nsub;
  void* compiled;  // the std::regex, owned
} regex_t;

int regcomp(regex_t* preg, const char* pattern, int cflags);
int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[], int eflags);
size_t regerror(int errcode, const regex_t* preg, char* buf, size_t bufsize);
void regfree(regex_t* preg);
