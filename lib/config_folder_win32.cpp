// The Windows configuration folder: the platform's common application-data
// folder (ProgramData on current Windows) with "\Wyvorn" appended.
#ifdef _WIN32
#include <windows.h>

#include <cstring>

#include "lib/parse_conf.h"

namespace {

constexpr int kCommonAppDataFolder = 35;  // CSIDL_COMMON_APPDATA
typedef HRESULT(WINAPI* GetFolderPathFn)(HWND, int, HANDLE, DWORD, LPSTR);

// SHGetFolderPathA, looked up at run time: a system without it gets the
// fixed folder of get_config_folder.
GetFolderPathFn folder_query() {
  HMODULE shell = LoadLibraryA("SHELL32.DLL");
  if (!shell) return nullptr;
  return reinterpret_cast<GetFolderPathFn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathA")));
}

}  // namespace

bool query_common_appdata_folder(char* buf, size_t buflen) {
  GetFolderPathFn query = folder_query();
  char folder[MAX_PATH] = "";
  if (!query || query(nullptr, kCommonAppDataFolder, nullptr, 0, folder) < 0) return false;
  static const char kOwn[] = "\\Wyvorn";
  size_t len = strlen(folder);
  if (len == 0 || len + sizeof(kOwn) > buflen) return false;
  memcpy(buf, folder, len);
  memcpy(buf + len, kOwn, sizeof(kOwn));
  return true;
}
#endif  // _WIN32
