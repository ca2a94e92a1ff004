// Stand-in for the POSIX header on Windows: flock() is in lib/compat_win32.h.
#pragma once
#include "lib/compat_win32.h"
