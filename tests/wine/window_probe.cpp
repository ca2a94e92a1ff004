// Test helper of the wine tests: reads or presses a control of another
// program's top-level window.
//   window_probe text TITLE ID [SECONDS]   prints the text of control ID
//                                          (0: the window's own text)
//   window_probe press TITLE ID [SECONDS]  clicks push button ID
//   window_probe all TITLE 0 [SECONDS]     prints the text of every control,
//                                          one line each (a message box's
//                                          words, an about window's lines)
//   window_probe tips TEXT 0 [SECONDS]     prints the tips of the tools of
//                                          every tooltip window (the
//                                          notification area's icons among
//                                          them), one line each, once one
//                                          begins with TEXT
// It waits up to SECONDS (default 20) for a window titled TITLE; exit 0, 1
// when none appeared in time or it has no such control, 2 for bad usage.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

HWND wait_window(const char* title, int seconds) {
  HWND w = nullptr;
  for (int i = 0; i < seconds * 10 && !w; i++) {
    w = FindWindowA(nullptr, title);
    if (!w) Sleep(100);
  }
  return w;
}

// WM_GETTEXT, not GetWindowText: only the message reads a control of
// another process. The text is filled in right after the window opens, so
// it is read once it holds some and stopped growing.
int print_text(HWND c) {
  int len = 0;
  for (int i = 0; i < 50; i++) {
    int now = static_cast<int>(SendMessageA(c, WM_GETTEXTLENGTH, 0, 0));
    if (now > 0 && now == len) break;
    len = now;
    Sleep(200);
  }
  std::vector<char> text(static_cast<size_t>(len) + 1);
  SendMessageA(c, WM_GETTEXT, static_cast<WPARAM>(len + 1), reinterpret_cast<LPARAM>(text.data()));
  fwrite(text.data(), 1, strlen(text.data()), stdout);
  return 0;
}

BOOL CALLBACK print_child(HWND c, LPARAM) {
  char text[1024] = "";
  SendMessageA(c, WM_GETTEXT, sizeof(text), reinterpret_cast<LPARAM>(text));
  if (text[0]) printf("%s\n", text);
  return TRUE;
}

// The tool tips of tooltip window t, which may belong to another process:
// the request and its text buffer must live in that process, so they are
// made there, and read back from it.
void tool_tips(HWND t, std::vector<std::string>* out) {
  DWORD pid = 0;
  GetWindowThreadProcessId(t, &pid);
  HANDLE p = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!p) return;
  constexpr size_t kText = 256;
  void* remote = VirtualAllocEx(p, nullptr, sizeof(TOOLINFOW) + kText * sizeof(WCHAR), MEM_COMMIT, PAGE_READWRITE);
  if (remote) {
    LRESULT count = SendMessageW(t, TTM_GETTOOLCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
      TOOLINFOW ti = {};
      ti.cbSize = sizeof(ti);
      ti.lpszText = reinterpret_cast<LPWSTR>(static_cast<char*>(remote) + sizeof(ti));
      WCHAR text[kText] = {};
      if (!WriteProcessMemory(p, remote, &ti, sizeof(ti), nullptr) ||
          !WriteProcessMemory(p, ti.lpszText, text, sizeof(text), nullptr) ||
          !SendMessageW(t, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote)) ||
          !ReadProcessMemory(p, ti.lpszText, text, sizeof(text) - sizeof(WCHAR), nullptr)) {
        continue;
      }
      char narrow[kText * 3] = "";
      WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof(narrow), nullptr, nullptr);
      if (narrow[0]) out->push_back(narrow);
    }
    VirtualFreeEx(p, remote, 0, MEM_RELEASE);
  }
  CloseHandle(p);
}

int print_tips(const char* want, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    std::vector<std::string> tips;
    for (HWND t = nullptr; (t = FindWindowExA(nullptr, t, TOOLTIPS_CLASSA, nullptr)) != nullptr;) tool_tips(t, &tips);
    for (const std::string& tip : tips) {
      if (tip.rfind(want, 0) == 0) {
        for (const std::string& line : tips) printf("%s\n", line.c_str());
        return 0;
      }
    }
    Sleep(100);
  }
  fprintf(stderr, "no tool tip begins with \"%s\"\n", want);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (strcmp(argv[1], "text") != 0 && strcmp(argv[1], "press") != 0 && strcmp(argv[1], "all") != 0 &&
                    strcmp(argv[1], "tips") != 0)) {
    fprintf(stderr, "usage: window_probe text|press|all|tips TITLE ID [SECONDS]\n");
    return 2;
  }
  if (strcmp(argv[1], "tips") == 0) return print_tips(argv[2], argc > 4 ? atoi(argv[4]) : 20);
  int id = atoi(argv[3]);
  HWND w = wait_window(argv[2], argc > 4 ? atoi(argv[4]) : 20);
  if (!w) {
    fprintf(stderr, "no window titled \"%s\"\n", argv[2]);
    return 1;
  }
  if (strcmp(argv[1], "all") == 0) {
    Sleep(300);  // the controls are made and filled right after the window
    EnumChildWindows(w, print_child, 0);
    return 0;
  }
  HWND c = id ? GetDlgItem(w, id) : w;
  if (!c) {
    fprintf(stderr, "window \"%s\" has no control %d\n", argv[2], id);
    return 1;
  }
  if (strcmp(argv[1], "text") == 0) return print_text(c);
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(c));
  return 0;
}
