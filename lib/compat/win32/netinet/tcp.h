// Stand-in for the POSIX header on Windows: Winsock in POSIX shape.
#pragma once
#include "lib/compat_net_win32.h"
