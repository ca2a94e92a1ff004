// Stand-in for the POSIX grp header on Windows: there are no numeric group
// ids, so every look-up finds nothing (lib/compat_win32.cpp).
#pragma once
#include <cstddef>
#include <sys/types.h>
struct group {
  char* gr_name;
  gid_t gr_gid;
};
struct group* getgrnam(const char* name);
int getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t len, struct group** res);
