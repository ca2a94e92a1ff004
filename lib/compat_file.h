// File identity and directory privacy across platforms.
#pragma once

#include <sys/stat.h>

#include <string>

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

#ifdef _WIN32
// What the security descriptor of a directory says about who may change it.
enum class DirPrivacy {
  kPrivate,       // a directory owned by this process's user (or the local
                  // administrators or system) that only those may write into
  kNotDirectory,  // not a directory, or a link or junction to one
  kShared,        // another owner, no access list, or an entry letting any
                  // other trustee write, add, delete or change its security
  kError,         // could not be read; the reason is in `why`
};

// Judges directory `dir` (not followed when it is a link or junction) by its
// owner and the allowing entries of its access list, inherit-only ones
// included, since those are what the files made in it get.
DirPrivacy dir_privacy(const char* dir, std::string& why);
#endif
