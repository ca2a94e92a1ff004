// File identity across platforms (see lib/compat_file.h).
#include "lib/compat_file.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>

namespace {
bool file_id(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
}
}  // namespace

bool same_file(int fd, const char* path) {
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!file_id(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), a)) return false;
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool ok = file_id(h, b);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}
#else
bool same_file(int fd, const char* path) {
  struct stat by_fd, by_path;
  return fstat(fd, &by_fd) == 0 && lstat(path, &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}
#endif
