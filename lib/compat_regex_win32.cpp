// POSIX extended regular expressions on Windows through std::regex's POSIX
// extended grammar (see lib/compat/win32/regex.h).
#ifdef _WIN32
#include <regex.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <regex>

// Keeps a heap-allocated std::regex behind the compiled pointer of a regex_t: regcomp builds it,
// regexec searches with it, and regfree deletes it and clears the pointer. Exceptions become REG_
// codes, so callers see only C results. After a failed compile the pointer is null, and regexec
// then answers REG_BADPAT. regcomp overwrites the pointer, so regfree must come before a second
// compile into the same regex_t.
int regcomp(regex_t* preg, const char* pattern, int cflags) {
  preg->compiled = nullptr;
  preg->re_nsub = 0;
  auto flags = std::regex::extended;
  if (cflags & REG_ICASE) flags |= std::regex::icase;
  if (cflags & REG_NOSUB) flags |= std::regex::nosubs;
  try {
    auto* re = new std::regex(pattern, flags);
    preg->compiled = re;
    preg->re_nsub = re->mark_count();
    return 0;
  } catch (const std::regex_error&) {
    return REG_BADPAT;
  } catch (const std::bad_alloc&) {
    return REG_ESPACE;
  }
}

int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[], int eflags) {
  const auto* re = static_cast<const std::regex*>(preg->compiled);
  if (!re) return REG_BADPAT;
  auto mflags = std::regex_constants::match_default;
  if (eflags & REG_NOTBOL) mflags |= std::regex_constants::match_not_bol;
  if (eflags & REG_NOTEOL) mflags |= std::regex_constants::match_not_eol;
  std::cmatch m;
  try {
    if (!std::regex_search(string, m, *re, mflags)) return REG_NOMATCH;
  } catch (const std::regex_error&) {
    return REG_ESPACE;
  }
  // Offsets count from string and the end is exclusive: "b(c)" in "abcd" gives 1,3 for the match
  // and 2,3 for the group. Slots without a matching group get -1.
  for (size_t i = 0; i < nmatch; i++) {
    if (i < m.size() && m[i].matched) {
      pmatch[i].rm_so = static_cast<regoff_t>(m[i].first - string);
      pmatch[i].rm_eo = static_cast<regoff_t>(m[i].second - string);
    } else {
      pmatch[i].rm_so = pmatch[i].rm_eo = -1;
    }
  }
  return 0;
}

size_t regerror(int errcode, const regex_t*, char* buf, size_t bufsize) {
  const char* text = errcode == REG_NOMATCH ? "No match"
                     : errcode == REG_ESPACE ? "Out of memory"
                                             : "Invalid regular expression";
  if (buf && bufsize) snprintf(buf, bufsize, "%s", text);
  // The size needed including the NUL, even when buf is null or too small: 9 for "No match".
  return strlen(text) + 1;
}

void regfree(regex_t* preg) {
  delete static_cast<std::regex*>(preg->compiled);
  preg->compiled = nullptr;
}
#endif  // _WIN32
