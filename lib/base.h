// Common types and tiny string helpers used by every part of the system.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>  // strcasecmp, strncasecmp

typedef int64_t utime_t;   // seconds since the epoch, or a duration in seconds
typedef int64_t btime_t;   // microseconds since the epoch
typedef uint32_t JobId_t;  // job number
typedef int64_t DBId_t;    // catalog row id
typedef int64_t FileId_t;  // catalog File row id

// Longest resource or job name including its terminating zero.
constexpr int MAX_NAME_LENGTH = 128;

// Copies at most maxlen - 1 bytes of src into dest and always terminates it
// (when maxlen > 0). A null src gives an empty text. Returns dest.
inline char* bstrncpy(char* dest, const char* src, size_t maxlen) {
  if (maxlen == 0) return dest;
  if (!src) src = "";
  size_t n = strnlen(src, maxlen - 1);
  memcpy(dest, src, n);
  dest[n] = 0;
  return dest;
}

// Appends src to the text in dest so that dest (of maxlen bytes) stays
// terminated; what does not fit is dropped. Returns dest.
inline char* bstrncat(char* dest, const char* src, size_t maxlen) {
  if (maxlen == 0 || !src) return dest;
  size_t have = strnlen(dest, maxlen);
  if (have >= maxlen - 1) return dest;
  bstrncpy(dest + have, src, maxlen - have);
  return dest;
}

// True when both texts are equal; a null text equals only another null.
inline bool bstrcmp(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Case-insensitive equality with the same null rule as bstrcmp.
inline bool bstrcasecmp(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcasecmp(a, b) == 0;
}

// snprintf that never returns more than size - 1 (what was really written)
// and never a negative count; the buffer is always terminated.
inline int bvsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  if (size == 0) return 0;
  int n = vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  return (size_t)n >= size ? (int)(size - 1) : n;
}

__attribute__((format(printf, 3, 4))) inline int bsnprintf(char* buf, size_t size, const char* fmt,
                                                           ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = bvsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// Number of elements of a fixed array.
template <class T, size_t N>
constexpr size_t array_size(const T (&)[N]) {
  return N;
}
