// Thin layer over the platform's POSIX regular expressions.
#include "lib/bregex.h"

int b_regcomp(regex_t* preg, const char* pattern, int cflags) {
  // The extended flag is or-ed in, so no caller's flags can select the basic syntax.
  return regcomp(preg, pattern, cflags | REG_EXTENDED);
}

int b_regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[], int eflags) {
  return regexec(preg, string, nmatch, pmatch, eflags);
}

size_t b_regerror(int errcode, const regex_t* preg, char* buf, size_t bufsize) {
  // The size counts the terminating null; a result above `bufsize` means the text was cut.
  return regerror(errcode, preg, buf, bufsize);
}

void b_regfree(regex_t* preg) { regfree(preg); }
