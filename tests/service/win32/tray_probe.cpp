// Runs the service shell on the real Win32 calls (under wine in the tests)
// with a stand-in daemon whose main routine checks what the shell built: the
// tray window and its pointer-sized data, the running-copy mutex, the tip,
// the status window's text and layout, and the Close path into the
// terminate routine. Prints one line per check; exits 0 when all passed.
// Given a folder as its argument, it also keeps pictures of the tray menu
// and the status window there (tray-menu.bmp, status-window.bmp).
#include <windows.h>
#include "service/win32/undef_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/config_ready.h"
#include "service/resource_ids.h"
#include "service/shell.h"
#include "service/tray.h"
#include "service/win32/platform.h"
#include "service/win_service.h"

namespace {

int g_failures = 0;
volatile int g_state = 0;
const char* volatile g_tip = "Wyvorn Storage: Idle";

void check(bool ok, const char* what, const std::string& detail = "") {
  printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  fflush(stdout);
  if (!ok) g_failures++;
}

template <typename T>
T wait_for(T (*probe)(), int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (T v = probe()) return v;
    Sleep(100);
  }
  return T();
}

std::string g_artefacts;  // where the pictures go; empty: none are taken

HWND tray_window() { return FindWindowA(TRAY_CLASS_NAME, nullptr); }
HWND popup_menu() {
  HWND menu = FindWindowA("#32768", nullptr);
  return menu && IsWindowVisible(menu) ? menu : nullptr;
}
bool popup_gone() { return popup_menu() == nullptr; }

HWND g_tray = nullptr;
wyvMenu* attached_tray() {
  auto* menu = reinterpret_cast<wyvMenu*>(GetWindowLongPtrA(g_tray, GWLP_USERDATA));
  return menu && *(volatile WIN_HWND*)&menu->nid.hwnd == g_tray ? menu : nullptr;
}

// Writes what the screen shows of window w as a 24-bit BMP file.
bool save_picture(HWND w, const char* name) {
  RECT r;
  if (!GetWindowRect(w, &r)) return false;
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFOHEADER bih = {};
  bih.biSize = sizeof(bih);
  bih.biWidth = width;
  bih.biHeight = height;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  bih.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, reinterpret_cast<BITMAPINFO*>(&bih), DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bmp && bits) {
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    DWORD size = (DWORD)(((width * 3 + 3) & ~3) * height);
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(fh) + sizeof(bih);
    fh.bfSize = fh.bfOffBits + size;
    std::string path = g_artefacts + "\\" + name;
    if (FILE* f = fopen(path.c_str(), "wb")) {
      ok = fwrite(&fh, sizeof(fh), 1, f) == 1 && fwrite(&bih, sizeof(bih), 1, f) == 1 &&
           fwrite(bits, size, 1, f) == 1;
      ok = fclose(f) == 0 && ok;
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
  }
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return ok;
}
HWND status_window() { return FindWindowA(nullptr, "Wyvorn Status"); }
bool status_gone() { return FindWindowA(nullptr, "Wyvorn Status") == nullptr; }

char* tray_status(char* buf, int size) {
  if (buf && size > 0) snprintf(buf, (size_t)size, "%s", g_tip);
  return buf;
}
int tray_state() { return g_state; }
int last_job_errors() { return 0; }

void status_report(void (*sendit)(const char*, int, void*), void* ctx) {
  const char* text = "Stand-in status report\nsecond line\n";
  sendit(text, (int)strlen(text), ctx);
}

// The daemon's terminate routine: the last step of the Close path.
void terminate(int sig) {
  check(sig == 15, "Close runs the terminate routine with SIGTERM", std::to_string(sig));
  printf("%d check(s) failed\n", g_failures);
  fflush(stdout);
  exit(g_failures == 0 ? 0 : 1);
}

void daemon_main(int argc, char** argv) {
  report_config_ready(true, nullptr);
  check(argc == 3 && strcmp(argv[0], "wyvorn-sd") == 0 && strcmp(argv[2], "C:\\probe dir\\sd.conf") == 0,
        "arguments split from the command line", argc >= 3 ? argv[2] : "");

  HWND tray = wait_for(tray_window);
  check(tray != nullptr, "the tray window exists");
  if (!tray) exit(1);
  // The tray object is attached to its window, then adds the icon: wait for
  // both before looking at it from this thread.
  g_tray = tray;
  wyvMenu* menu = wait_for(attached_tray);
  check(menu != nullptr && menu->hwnd == tray, "the window data holds the whole tray pointer");
  if (!menu) exit(1);
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, RUNNING_MUTEX_NAME);
  check(mutex != nullptr, "the running copy holds its mutex");
  if (mutex) CloseHandle(mutex);
  check(PostToWyvorn(WM_NULL, 0, 0), "a second copy reaches the tray window");

  check(strcmp(menu->nid.tip, "Wyvorn Storage: Idle") == 0, "idle tip", menu->nid.tip);
  g_state = 'R';
  g_tip = "Wyvorn Storage: Running";
  SendMessageA(tray, WM_TIMER, TRAY_TIMER_ID, 0);
  check(strcmp(menu->nid.tip, "Wyvorn Storage: Running") == 0, "running tip after a tick",
        menu->nid.tip);
  check(menu->nid.icon == LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_RUNNING)),
        "running icon after a tick");

  if (!g_artefacts.empty()) {
    // A right click on the icon opens the menu on the message-loop thread.
    PostMessageA(tray, TRAY_CALLBACK_MESSAGE, 0, WM_RBUTTONUP);
    HWND popup = wait_for(popup_menu, 5000);
    check(popup != nullptr, "the tray menu opens");
    if (popup) {
      Sleep(500);  // painted
      check(save_picture(popup, "tray-menu.bmp"), "picture of the tray menu");
      SendMessageA(tray, WM_CANCELMODE, 0, 0);
      if (!wait_for(popup_gone, 2000)) PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
      check(wait_for(popup_gone, 3000), "the tray menu closes");
    }
  }

  // "/status" from a second copy: the registered message opens the window.
  PostMessageA(tray, RegisterWindowMessageA("Wyvorn.Status.Show"), 0, 0);
  HWND status = wait_for(status_window);
  check(status != nullptr, "the status window opens");
  if (status) {
    char text[4096] = "";
    GetDlgItemTextA(status, IDC_TEXTDISPLAY, text, sizeof(text));
    check(strcmp(text, "Stand-in status report\r\nsecond line\r\n") == 0, "the status window shows the report",
          text);
    SetWindowPos(status, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
    RECT client, ok;
    GetClientRect(status, &client);
    HWND button = GetDlgItem(status, IDC_OK);
    GetWindowRect(button, &ok);
    POINT top_left = {ok.left, ok.top};
    ScreenToClient(status, &top_left);
    int width = ok.right - ok.left;
    check(top_left.x == client.right - width - 8 && top_left.y == 8, "the OK button stays at the top right",
          std::to_string(top_left.x) + "," + std::to_string(top_left.y) + " in " + std::to_string(client.right));
    if (!g_artefacts.empty()) {
      RedrawWindow(status, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
      Sleep(1000);
      check(save_picture(status, "status-window.bmp"), "picture of the status window");
    }
    SendMessageA(status, WM_COMMAND, IDC_OK, 0);
    check(wait_for(status_gone, 5000), "OK closes the status window");
  }
  // Close from the tray menu: the icon goes, then the terminate routine.
  PostMessageA(tray, WM_COMMAND, ID_CLOSE, 0);
  Sleep(10000);
  check(false, "Close ended the process");
  exit(1);
}

const SHELL_DAEMON kDaemon = {daemon_main, terminate, tray_status, tray_state, last_job_errors, status_report};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_artefacts = argv[1];
  shell_init(win32_shell_api(), &storage_identity(), &kDaemon);
  return shell_win_main(GetModuleHandleA(nullptr), "-c \"C:\\probe dir\\sd.conf\"");
}
