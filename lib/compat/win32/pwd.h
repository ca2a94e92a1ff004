// Stand-in for the POSIX pwd header on Windows: there are no numeric user
// ids, so every look-up finds nothing (lib/compat_win32.cpp).
#pragma once
#include <cstddef>
#include <sys/types.h>
struct passwd {
  char* pw_name;
  uid_t pw_uid;
  int pw_gid;
  char* pw_dir;
};
struct passwd* getpwnam(const char* name);
int getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len, struct passwd** res);
