// File identity across platforms.
#pragma once

#include <sys/stat.h>

// True when descriptor `fd` is the file at `path` (the path not followed
// when it is a symbolic link). On Linux: the same device and inode; on
// Windows, where stat has no inode numbers, the same volume and file id.
bool same_file(int fd, const char* path);
