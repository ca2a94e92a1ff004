// File identity across platforms.
#pragma once

#include <sys/stat.h>

// True when descriptor `fd` is the file at `path` (the path not followed
// when it is a symbolic link). On Linux: the same device and inode; on
// Windows, where stat has no inode numbers, the same volume and file id.
bool same_file(int fd, const char* path);

// Whether a file can be removed while this process holds it open (POSIX);
// Windows refuses to remove a file opened without delete sharing, so there
// it is closed first.
#ifdef _WIN32
constexpr bool kCanRemoveOpenFiles = false;
#else
constexpr bool kCanRemoveOpenFiles = true;
#endif
