// Test helper of the wine tests: makes directories with a chosen access list
// and prints how the portability layer judges a directory's privacy.
//   dir-privacy make DIR private         only this user may use DIR
//   dir-privacy make DIR everyone-write  as private, and Everyone may write
//   dir-privacy make DIR default         the access list DIR inherits
//   dir-privacy judge DIR                prints private, not-directory,
//                                        shared or "error: REASON"
// Exit 0, 1 when a directory could not be made, 2 for bad usage.
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/compat_file.h"

namespace {

int make(const char* dir, const char* kind) {
  if (strcmp(kind, "default") == 0) return CreateDirectoryA(dir, nullptr) ? 0 : 1;
  const bool shared = strcmp(kind, "everyone-write") == 0;
  if (!shared && strcmp(kind, "private") != 0) return 2;
  HANDLE token = nullptr;
  BYTE user[256];
  DWORD len = sizeof(user);
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, user, sizeof(user), &len)) {
    return 1;
  }
  CloseHandle(token);
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD everyone_len = sizeof(everyone);
  if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyone_len)) return 1;
  EXPLICIT_ACCESSA entries[2] = {};
  entries[0].grfAccessPermissions = GENERIC_ALL;
  entries[0].grfAccessMode = SET_ACCESS;
  entries[0].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[0].Trustee.ptstrName = static_cast<LPSTR>(reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
  entries[1] = entries[0];
  entries[1].grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  entries[1].Trustee.ptstrName = reinterpret_cast<LPSTR>(everyone);
  PACL acl = nullptr;
  if (SetEntriesInAclA(shared ? 2 : 1, entries, nullptr, &acl) != ERROR_SUCCESS) return 1;
  // Set after the creation: a list given to CreateDirectory is cut by the
  // process's file creation mask under wine.
  bool ok = CreateDirectoryA(dir, nullptr) &&
            SetNamedSecurityInfoA(const_cast<char*>(dir), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, acl, nullptr) == ERROR_SUCCESS;
  LocalFree(acl);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "make") == 0) return make(argv[2], argv[3]);
  if (argc != 3 || strcmp(argv[1], "judge") != 0) {
    fprintf(stderr, "usage: dir-privacy make DIR private|everyone-write|default | judge DIR\n");
    return 2;
  }
  std::string why;
  switch (dir_privacy(argv[2], why)) {
    case DirPrivacy::kPrivate: puts("private"); break;
    case DirPrivacy::kNotDirectory: puts("not-directory"); break;
    case DirPrivacy::kShared: puts("shared"); break;
    case DirPrivacy::kError: printf("error: %s\n", why.c_str()); break;
  }
  return 0;
}
