// What the platform halves of lib/bpipe (bpipe.cpp: posix_spawn; bpipe_win32.cpp:
// CreateProcess) give the shared part (bpipe_run.cpp). Internal to lib/bpipe.
#pragma once

#include <string>

#include "lib/bpipe.h"

// Reads a mode word ("r", "w", "rw", "wr"): false for any other.
bool bpipe_parse_mode(const char* mode, bool& reading, bool& writing);

// Reads the child's output until its end (or, with a time limit, until some
// seconds past it), keeping at most `keep` bytes (all with keep < 0).
void bpipe_read_output(BPIPE* bpipe, long keep, std::string& out);
