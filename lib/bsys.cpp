// Small system-call helpers: bmicrosleep and bfgets.
#include "lib/bsys.h"

#include <time.h>

#include <cerrno>

int bmicrosleep(int32_t sec, int32_t usec) {
  if (sec < 0) sec = 0;
  if (usec < 0) usec = 0;
  struct timespec want;
  // nanosleep rejects a tv_nsec of a full second or more, so usec 2500000 adds 2 here and leaves
  // 500000000 ns.
  want.tv_sec = sec + usec / 1000000;
  want.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
  struct timespec left;
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  return 0;
}

char* bfgets(char* s, int size, FILE* fd) {
  if (size <= 0) return nullptr;
  int n = 0;
  while (n < size - 1) {
    int c = getc(fd);
    if (c == EOF) {
      // An interrupted read sets the stream's error flag; it is cleared and the loop reads on,
      // keeping the characters gathered so far.
      if (ferror(fd) && errno == EINTR) {
        clearerr(fd);
        continue;
      }
      break;
    }
    s[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  s[n] = '\0';
  return n > 0 ? s : nullptr;
}
