// Small system-call helpers: sleeping and line reading that a stray signal does not cut short.
#ifndef WYVORN_LIB_BSYS_H
#define WYVORN_LIB_BSYS_H

#include <cstdint>
#include <cstdio>

// Sleeps `sec` seconds plus `usec` microseconds (usec may exceed a second).
// A signal (TIMEOUT_SIGNAL included) does not shorten the sleep. Returns 0.
int bmicrosleep(int32_t sec, int32_t usec);

// Reads one line into `s` as fgets does (at most size-1 characters, the line
// end kept, always terminated), but goes on when a signal interrupts the
// read. Returns `s`, or null at the end of input or on an error with nothing
// read.
char* bfgets(char* s, int size, FILE* fd);

#endif  // WYVORN_LIB_BSYS_H
