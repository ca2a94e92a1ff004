// Runs the service shell on the real Win32 calls (under wine in the tests)
// with a stand-in daemon whose main routine checks what the shell built: the
// tray window and its pointer-sized data, the running-copy mutex, the tip,
// the status window's text and layout, and the Close path into the
// terminate routine. Prints one line per check; exits 0 when all passed.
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

HWND tray_window() { return FindWindowA(TRAY_CLASS_NAME, nullptr); }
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
  LONG_PTR data = GetWindowLongPtrA(tray, GWLP_USERDATA);
  check(data == reinterpret_cast<LONG_PTR>(shell().tray), "the window data holds the whole tray pointer");
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, RUNNING_MUTEX_NAME);
  check(mutex != nullptr, "the running copy holds its mutex");
  if (mutex) CloseHandle(mutex);
  check(PostToWyvorn(WM_NULL, 0, 0), "a second copy reaches the tray window");

  check(strcmp(shell().tray->nid.tip, "Wyvorn Storage: Idle") == 0, "idle tip", shell().tray->nid.tip);
  g_state = 'R';
  g_tip = "Wyvorn Storage: Running";
  SendMessageA(tray, WM_TIMER, TRAY_TIMER_ID, 0);
  check(strcmp(shell().tray->nid.tip, "Wyvorn Storage: Running") == 0, "running tip after a tick",
        shell().tray->nid.tip);
  check(shell().tray->nid.icon == LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_RUNNING)),
        "running icon after a tick");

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

int main() {
  shell_init(win32_shell_api(), &storage_identity(), &kDaemon);
  return shell_win_main(GetModuleHandleA(nullptr), "-c \"C:\\probe dir\\sd.conf\"");
}
