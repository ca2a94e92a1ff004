// File identity and directory privacy across platforms (see lib/compat_file.h).
#include "lib/compat_file.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <memory>
#include <vector>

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

namespace {

// The rights that let a trustee put, replace or remove names in a directory,
// or give itself those rights.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | GENERIC_WRITE |
                                      GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

std::string last_error_text() {
  DWORD e = GetLastError();
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf,
                           sizeof(buf), nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == '.')) n--;
  return n > 0 ? std::string(buf, n) : "Windows error " + std::to_string(e);
}

struct HandleCloser {
  void operator()(void* h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The user of this process's token; empty on failure.
std::vector<BYTE> process_user() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD len = 0;
  GetTokenInformation(raw, TokenUser, nullptr, 0, &len);
  std::vector<BYTE> buf(len);
  if (len == 0 || !GetTokenInformation(raw, TokenUser, buf.data(), len, &len)) return {};
  return buf;
}

// Trustees that may write into the directory: its own user, the local
// administrators and system, and the owner placeholders that stand for the
// directory's (already checked) owner or for a file's creator.
bool trusted(PSID sid, PSID self) {
  return EqualSid(sid, self) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinCreatorOwnerSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

}  // namespace

DirPrivacy dir_privacy(const char* dir, std::string& why) {
  // Opened without following a link, so that what is judged is what is named.
  Handle h(CreateFileA(dir, READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    why = last_error_text();
    return DirPrivacy::kError;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) {
    why = last_error_text();
    return DirPrivacy::kError;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return DirPrivacy::kNotDirectory;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                             &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    why = last_error_text();
    return DirPrivacy::kError;
  }
  std::unique_ptr<void, LocalFreer> sd_owner(sd);
  std::vector<BYTE> user = process_user();
  if (user.empty()) {
    why = last_error_text();
    return DirPrivacy::kError;
  }
  PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // No access list at all lets everybody do everything.
  if (!owner || !trusted(owner, self) || !dacl) return DirPrivacy::kShared;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      why = last_error_text();
      return DirPrivacy::kError;
    }
    const ACE_HEADER* head = static_cast<const ACE_HEADER*>(ace);
    switch (head->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both start with the mask and the trustee.
        const ACCESS_ALLOWED_ACE* allow = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID who = const_cast<DWORD*>(&allow->SidStart);
        if ((allow->Mask & kChangeRights) && !trusted(who, self)) return DirPrivacy::kShared;
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Not used on files; whoever it names, a change right is refused.
        if (static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(ace)->Mask & kChangeRights) return DirPrivacy::kShared;
        break;
      default: break;  // denying and auditing entries give nobody a right
    }
  }
  return DirPrivacy::kPrivate;
}
#else
bool same_file(int fd, const char* path) {
  struct stat by_fd, by_path;
  return fstat(fd, &by_fd) == 0 && lstat(path, &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}
#endif
