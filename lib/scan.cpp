// Bounded scanning of protocol lines and splitting of console command lines.
#include "lib/scan.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

// Matches text against a small scanf-like format and cuts command lines into words. bsscanf walks
// format and input together, hands numbers to scan_number with the limits of the target type, and
// stores a value only once it is accepted, so earlier outputs stay set when a later field fails.
// Both parse functions share split_args, which copies the command into the caller's buffer and
// edits that copy, so the returned keywords and values point into it.
bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Reads an optionally signed decimal number of at most `width` characters
// (0: no limit) at *p into *mag / *neg. False when no digit follows, the
// width is exceeded or the magnitude passes `limit`.
bool scan_number(const char** p, int width, bool allow_minus, uint64_t limit_pos, uint64_t limit_neg,
                 uint64_t* mag, bool* neg) {
  const char* s = *p;
  *neg = false;
  if (*s == '-' || *s == '+') {
    if (*s == '-' && !allow_minus) {
      return false;
    }
    *neg = *s == '-';
    s++;
  }
  uint64_t limit = *neg ? limit_neg : limit_pos;
  uint64_t v = 0;
  const char* digits = s;
  while (isdigit(static_cast<unsigned char>(*s))) {
    unsigned d = unsigned(*s - '0');
    // Tests before multiplying, so v never passes the limit or wraps. With limit 2147483647 and v
    // 214748364, digit 7 gives (limit - 7) / 10 = 214748364 and passes, while digit 8 gives
    // 214748363 and is refused.
    if (v > (limit - d) / 10) {
      return false;
    }
    v = v * 10 + d;
    s++;
  }
  // The sign counts towards the width: "-12" fails at width 2 instead of being cut. On failure *p
  // has not moved.
  if (s == digits || (width > 0 && s - *p > width)) {
    return false;
  }
  *mag = v;
  *p = s;
  return true;
}

// Splits in place; with `keywords` each word's first unquoted "=" separates
// keyword and value.
bool split_args(const char* cmd, POOLMEM*& args, int* argc, char** argk, char** argv, int max_args,
                bool keywords) {
  pm_strcpy(args, cmd);
  *argc = 0;
  char* p = args;
  for (;;) {
    while (is_blank(*p)) {
      p++;
    }
    if (*p == '\0') {
      return true;
    }
    if (*argc >= max_args) {
      return false;
    }
    // Compact the word in place, dropping its quote characters.
    char* word = p;
    // `out` never overtakes `p`, since each character read writes at most one. The word name="a b"
    // becomes "name", a null and "a b", with `value` at the "a".
    char* out = p;
    char* value = nullptr;
    bool quoted = false;
    for (; *p != '\0' && (quoted || !is_blank(*p)); p++) {
      if (*p == '"') {
        quoted = !quoted;
      } else if (keywords && !quoted && *p == '=' && value == nullptr) {
        *out++ = '\0';
        value = out;
      } else {
        *out++ = *p;
      }
    }
    if (quoted) {
      return false;
    }
    // Must be read before the null is written: when no quotes were dropped, `out` equals `p` and
    // the null replaces the blank that shows more text follows.
    bool more = *p != '\0';
    *out = '\0';
    argk[*argc] = word;
    argv[*argc] = value;
    (*argc)++;
    if (!more) {
      return true;
    }
    p++;
  }
}

template <class P>
bool skip_while(P** msg, bool blanks) {
  if (*msg == nullptr) {
    return false;
  }
  P* p = *msg;
  // The explicit null test matters when skipping non-blanks, because the terminator is not blank
  // and the loop would run past it.
  while (*p != '\0' && is_blank(*p) == blanks) {
    p++;
  }
  *msg = p;
  return *p != '\0';
}

}  // namespace

int bsscanf(const char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* in = buf;
  int count = 0;
  int result = -2;  // not yet decided
  while (*fmt != '\0' && result == -2) {
    if (is_blank(*fmt)) {
      while (is_blank(*fmt)) {
        fmt++;
      }
      while (is_blank(*in)) {
        in++;
      }
      continue;
    }
    if (*fmt != '%') {
      if (*in != *fmt) {
        break;
      }
      in++;
      fmt++;
      continue;
    }
    fmt++;
    if (*fmt == '%') {
      if (*in != '%') {
        break;
      }
      in++;
      fmt++;
      continue;
    }
    int width = 0;
    while (isdigit(static_cast<unsigned char>(*fmt))) {
      // Checked before each further digit, so width stays at or below 1000009 and cannot overflow
      // an int.
      if (width > 100000) {
        result = -1;
        break;
      }
      width = width * 10 + (*fmt++ - '0');
    }
    if (result != -2) {
      break;
    }
    int longs = 0;
    while (*fmt == 'l' && longs < 2) {
      longs++;
      fmt++;
    }
    char conv = *fmt++;
    while (is_blank(*in)) {
      in++;
    }
    if (conv == 'd' || conv == 'u') {
      bool is_signed = conv == 'd';
      uint64_t max_pos, max_neg;
      if (longs == 0) {
        max_pos = is_signed ? uint64_t(INT_MAX) : uint64_t(UINT_MAX);
        // A negative magnitude may be one larger than a positive one, which admits INT_MIN.
        max_neg = uint64_t(INT_MAX) + 1;
      } else if (longs == 1) {
        max_pos = is_signed ? uint64_t(LONG_MAX) : uint64_t(ULONG_MAX);
        max_neg = uint64_t(LONG_MAX) + 1;
      } else {
        max_pos = is_signed ? uint64_t(LLONG_MAX) : uint64_t(ULLONG_MAX);
        max_neg = uint64_t(LLONG_MAX) + 1;
      }
      uint64_t mag;
      bool neg;
      if (!scan_number(&in, width, is_signed, max_pos, max_neg, &mag, &neg)) {
        break;
      }
      // Negating in unsigned arithmetic also works for the magnitude of LLONG_MIN, which has no
      // positive signed form.
      uint64_t bits = neg ? uint64_t(0) - mag : mag;
      if (is_signed) {
        if (longs == 0) {
          *va_arg(ap, int*) = int(int64_t(bits));
        } else if (longs == 1) {
          *va_arg(ap, long*) = long(int64_t(bits));
        } else {
          *va_arg(ap, long long*) = (long long)(int64_t(bits));
        }
      } else {
        if (longs == 0) {
          *va_arg(ap, unsigned*) = unsigned(bits);
        } else if (longs == 1) {
          *va_arg(ap, unsigned long*) = (unsigned long)bits;
        } else {
          *va_arg(ap, unsigned long long*) = (unsigned long long)bits;
        }
      }
      count++;
    } else if (conv == 's' && longs == 0) {
      if (width == 0) {
        result = -1;
        break;
      }
      const char* start = in;
      // A word ends only at a blank or the end, so "%10s," would take the comma into the word.
      while (*in != '\0' && !is_blank(*in)) {
        in++;
      }
      size_t len = size_t(in - start);
      if (len == 0 || len > size_t(width)) {
        break;
      }
      char* out = va_arg(ap, char*);
      memcpy(out, start, len);
      out[len] = '\0';
      count++;
    } else {
      result = -1;
    }
  }
  va_end(ap);
  return result == -1 ? -1 : count;
}

bool parse_args(const char* cmd, POOLMEM*& args, int* argc, char** argk, char** argv, int max_args) {
  return split_args(cmd, args, argc, argk, argv, max_args, true);
}

bool parse_args_only(const char* cmd, POOLMEM*& args, int* argc, char** argk, char** argv, int max_args) {
  return split_args(cmd, args, argc, argk, argv, max_args, false);
}

bool skip_spaces(char** msg) { return skip_while(msg, true); }
bool skip_nonspaces(char** msg) { return skip_while(msg, false); }
bool skip_spaces(const char** msg) { return skip_while(msg, true); }
bool skip_nonspaces(const char** msg) { return skip_while(msg, false); }

void strip_trailing_junk(char* cmd) {
  size_t n = strlen(cmd);
  // Testing n first keeps cmd[n - 1] in bounds; a string of only such characters ends up empty.
  while (n > 0 && (cmd[n - 1] == ' ' || cmd[n - 1] == '\t' || cmd[n - 1] == '\r' || cmd[n - 1] == '\n')) {
    cmd[--n] = '\0';
  }
}
