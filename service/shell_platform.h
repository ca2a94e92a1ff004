// The Windows calls the service shell makes, as a table of functions: the
// Windows build fills it with the real calls (service/win32_platform.cpp),
// the tests with a fake that records them and plays the service manager.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* WIN_HANDLE;  // any handle: window, menu, icon, service, event source
typedef void* WIN_HWND;

// A window or dialog procedure of the shell. The table turns it into the
// platform's calling convention.
typedef intptr_t (*SHELL_WNDPROC)(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);

struct WIN_SERVICE_STATUS {
  uint32_t dwServiceType;
  uint32_t dwCurrentState;
  uint32_t dwControlsAccepted;
  uint32_t dwWin32ExitCode;
  uint32_t dwServiceSpecificExitCode;
  uint32_t dwCheckPoint;
  uint32_t dwWaitHint;
};

// The arguments of CreateServiceA the shell passes.
struct WIN_CREATE_SERVICE {
  const char* service_name;
  const char* display_name;
  uint32_t access;
  uint32_t service_type;
  uint32_t start_type;
  uint32_t error_control;
  const char* command;       // binary path with its arguments
  const char* load_group;    // null: none
  const char* dependency;    // the one service this one needs ("tcpip")
  const char* account;       // null: the local system account
};

// What QueryServiceLockStatusA answers.
struct WIN_LOCK_STATUS {
  bool locked;
  char owner[256];
  uint32_t duration;  // seconds
};

// The fields of the notification-area record the shell fills; the table
// copies them into the platform's record, whose size it sets itself.
struct WIN_NOTIFY_ICON {
  WIN_HWND hwnd;
  uint32_t id;
  uint32_t flags;
  uint32_t callback_message;
  WIN_HANDLE icon;
  char tip[64];
};

struct WIN_RECT {
  int32_t left, top, right, bottom;
};

// Win32 constants the shell passes and tests.
enum : uint32_t {
  WIN_NO_ERROR = 0,
  WIN_ERROR_ALREADY_EXISTS = 183,
  WIN_ERROR_SERVICE_DATABASE_LOCKED = 1055,
  WIN_ERROR_SERVICE_SPECIFIC_ERROR = 1066,

  WIN_SERVICE_WIN32_OWN_PROCESS = 0x10,
  WIN_SERVICE_AUTO_START = 2,
  WIN_SERVICE_ERROR_NORMAL = 1,
  WIN_SC_MANAGER_ALL_ACCESS = 0xF003F,
  WIN_SC_MANAGER_CONNECT = 0x1,
  WIN_SERVICE_ALL_ACCESS = 0xF01FF,
  WIN_SERVICE_QUERY_STATUS = 0x4,
  WIN_SERVICE_STOP = 0x20,
  WIN_SERVICE_STOPPED = 1,
  WIN_SERVICE_START_PENDING = 2,
  WIN_SERVICE_STOP_PENDING = 3,
  WIN_SERVICE_RUNNING = 4,
  WIN_SERVICE_ACCEPT_STOP = 1,
  WIN_SERVICE_CONTROL_STOP = 1,
  WIN_SERVICE_CONTROL_INTERROGATE = 4,
  WIN_EVENTLOG_ERROR_TYPE = 1,

  WIN_MB_OK = 0,
  WIN_MB_ICONERROR = 0x10,
  WIN_MB_ICONWARNING = 0x30,
  WIN_MB_ICONINFORMATION = 0x40,

  WIN_WM_CREATE = 0x0001,
  WIN_WM_DESTROY = 0x0002,
  WIN_WM_SIZE = 0x0005,
  WIN_WM_CLOSE = 0x0010,
  WIN_WM_QUERYENDSESSION = 0x0011,
  WIN_WM_QUIT = 0x0012,
  WIN_WM_INITDIALOG = 0x0110,
  WIN_WM_COMMAND = 0x0111,
  WIN_WM_TIMER = 0x0113,
  WIN_WM_HSCROLL = 0x0114,
  WIN_WM_VSCROLL = 0x0115,
  WIN_WM_LBUTTONDBLCLK = 0x0203,
  WIN_WM_RBUTTONUP = 0x0205,
  WIN_WM_USER = 0x0400,
  WIN_EM_GETSEL = 0x00B0,
  WIN_EM_SETSEL = 0x00B1,
  WIN_EM_REPLACESEL = 0x00C2,
  WIN_SB_HORZ = 0,
  WIN_SB_VERT = 1,
  WIN_SB_THUMBPOSITION = 4,

  WIN_NIM_ADD = 0,
  WIN_NIM_MODIFY = 1,
  WIN_NIM_DELETE = 2,
  WIN_NIF_MESSAGE = 1,
  WIN_NIF_ICON = 2,
  WIN_NIF_TIP = 4,
};

// The calls. Unless said otherwise a bool is the Win32 BOOL of the call and
// a null handle its failure; GetLastError then tells why.
struct WIN_SHELL_API {
  // Process and threads.
  uint32_t (*GetCurrentThreadId)();
  uint32_t (*GetCurrentProcessId)();
  // Runs fn(arg) on a new, detached thread; false when none could be made.
  bool (*CreateThread)(void (*fn)(void* arg), void* arg);
  void (*Sleep)(uint32_t ms);
  // Registers fn to run when the process exits through exit().
  void (*AtExit)(void (*fn)());
  // Ends the process with code (exit()); a fake returns.
  void (*ExitProcess)(int code);
  uint32_t (*GetLastError)();
  // The system's text for a Win32 error number into buf (always terminated).
  void (*FormatMessage)(uint32_t code, char* buf, size_t size);
  // The program's own path into buf; its length, 0 on failure.
  uint32_t (*GetModuleFileName)(char* buf, uint32_t size);
  // Creates (or opens) the named mutex and keeps it for the process's life;
  // *already_exists tells whether another process held it first.
  bool (*CreateNamedMutex)(const char* name, bool* already_exists);

  // Support library and consoles.
  void (*InitCommonControls)();
  bool (*InitSockets)();
  void (*CleanupSockets)();
  // False when attaching is not offered or fails.
  bool (*AttachParentConsole)();
  bool (*AllocConsole)();
  // Writes text to the standard output console handle (or stdout).
  void (*WriteConsole)(const char* text);
  // Sets the process shutdown level when the platform offers it.
  void (*SetShutdownLevel)(uint32_t level);

  // Event log.
  WIN_HANDLE (*RegisterEventSource)(const char* source);
  bool (*ReportErrorEvent)(WIN_HANDLE source, int count, const char** strings);
  void (*DeregisterEventSource)(WIN_HANDLE source);
  void (*MessageBeep)(uint32_t type);

  // Service manager.
  bool (*StartServiceCtrlDispatcher)(const char* service_name, void (*service_main)(uint32_t argc, char** argv));
  WIN_HANDLE (*RegisterServiceCtrlHandler)(const char* service_name, void (*handler)(uint32_t control));
  bool (*SetServiceStatus)(WIN_HANDLE status_handle, const WIN_SERVICE_STATUS* status);
  WIN_HANDLE (*OpenSCManager)(uint32_t access);
  WIN_HANDLE (*OpenService)(WIN_HANDLE scm, const char* name, uint32_t access);
  WIN_HANDLE (*CreateService)(WIN_HANDLE scm, const WIN_CREATE_SERVICE* args);
  bool (*ControlService)(WIN_HANDLE service, uint32_t control, WIN_SERVICE_STATUS* status);
  bool (*QueryServiceStatus)(WIN_HANDLE service, WIN_SERVICE_STATUS* status);
  bool (*DeleteService)(WIN_HANDLE service);
  void (*CloseServiceHandle)(WIN_HANDLE handle);
  WIN_HANDLE (*LockServiceDatabase)(WIN_HANDLE scm);
  void (*UnlockServiceDatabase)(WIN_HANDLE lock);
  bool (*QueryServiceLockStatus)(WIN_HANDLE scm, WIN_LOCK_STATUS* status);
  // False when ChangeServiceConfig2A is missing from ADVAPI32.DLL.
  bool (*HasChangeServiceConfig2)();
  bool (*ChangeServiceDescription)(WIN_HANDLE service, const char* description);

  // Messages and windows.
  int (*MessageBox)(const char* text, const char* title, uint32_t flags);
  WIN_HWND (*FindWindow)(const char* class_name);
  bool (*PostMessage)(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
  intptr_t (*SendMessage)(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
  bool (*PostThreadMessage)(uint32_t thread_id, uint32_t msg, uintptr_t wparam, intptr_t lparam);
  void (*PostQuitMessage)(int code);
  // Reads, translates and dispatches the thread's messages until the quit message.
  void (*MessageLoop)();
  uint32_t (*RegisterWindowMessage)(const char* name);
  // Registers the tray class (no styles, white background, application icon,
  // arrow cursor) with proc and creates its hidden window (title = class name,
  // overlapped, default position, 200 x 200).
  WIN_HWND (*CreateTrayWindow)(const char* class_name, SHELL_WNDPROC proc);
  intptr_t (*DefWindowProc)(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
  // Pointer-sized window data (GWLP_USERDATA).
  void (*SetWindowData)(WIN_HWND hwnd, void* data);
  void* (*GetWindowData)(WIN_HWND hwnd);
  bool (*SetTimer)(WIN_HWND hwnd, uintptr_t id, uint32_t ms);
  bool (*KillTimer)(WIN_HWND hwnd, uintptr_t id);
  bool (*SetForegroundWindow)(WIN_HWND hwnd);

  // Resources, menus and the notification area.
  WIN_HANDLE (*LoadIcon)(int id);
  WIN_HANDLE (*LoadMenu)(int id);
  void (*DestroyMenu)(WIN_HANDLE menu);
  WIN_HANDLE (*GetSubMenu)(WIN_HANDLE menu, int pos);
  uint32_t (*GetMenuItemID)(WIN_HANDLE menu, int pos);
  void (*SetMenuDefaultItem)(WIN_HANDLE menu, uint32_t item);
  void (*EnableMenuItem)(WIN_HANDLE menu, uint32_t item, bool enabled);
  // Opens menu at the cursor (left-button tracking); commands go to owner.
  void (*TrackPopupMenu)(WIN_HANDLE menu, WIN_HWND owner);
  // Length of the string copied into buf, 0 when there is none.
  int (*LoadString)(int id, char* buf, int size);
  bool (*NotifyIcon)(uint32_t operation, const WIN_NOTIFY_ICON* record);

  // Dialogs and controls.
  // Runs dialog id modally (no owner); proc gets param as WM_INITDIALOG's lparam.
  intptr_t (*DialogBox)(int id, SHELL_WNDPROC proc, void* param);
  void (*EndDialog)(WIN_HWND dialog, intptr_t result);
  WIN_HWND (*GetDlgItem)(WIN_HWND dialog, int id);
  bool (*GetWindowRect)(WIN_HWND hwnd, WIN_RECT* rect);
  void (*MoveWindow)(WIN_HWND hwnd, int x, int y, int width, int height);
  void (*SetWindowText)(WIN_HWND hwnd, const char* text);
  int (*GetWindowTextLength)(WIN_HWND hwnd);
  int (*GetScrollPos)(WIN_HWND hwnd, int bar);
};

// What the shell needs of the daemon it runs.
struct SHELL_DAEMON {
  void (*main)(int argc, char** argv);  // WyvornMain; normally never returns
  void (*terminate)(int sig);           // the daemon's terminate routine; ends the process
  // Storage daemon only (null for the Director):
  char* (*tray_status)(char* buf, int size);  // wyv_status
  int (*tray_state)();                        // the letter wyv_status left
  int (*last_job_errors)();                   // error count of the newest ended job, 0 when none
  void (*status_report)(void (*sendit)(const char* text, int len, void* ctx), void* ctx);  // output_status
};
