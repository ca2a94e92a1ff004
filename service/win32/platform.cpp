// The service shell's platform table filled with the real Win32 calls.
// Built only for Windows; the shell's callbacks are plain functions, so the
// ones Windows calls back (service main, control handler, threads, window
// and dialog procedures) go through the trampolines here.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include "service/win32/undef_names.h"

#include "service/win32/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Fills WIN_SHELL_API with thin functions around the Win32 calls, which win32_shell_api hands out
// as one table. They convert between the shell's plain types and the Windows ones and hide matters
// such as calling convention, buffer sizing and calls looked up at run time. Where Windows calls
// back, a trampoline with the WINAPI or CALLBACK convention passes control to the shell's plain
// function. Threads and dialogs carry that function in a start record; the service callbacks and
// the tray window keep theirs in a global, set before the Windows call that may use it.
HINSTANCE module() { return GetModuleHandleA(nullptr); }

// ---- threads ---------------------------------------------------------------

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

// Owns the record it is given. It copies and frees it before the call, since fn may run for the
// rest of the process and might not return.
DWORD WINAPI thread_trampoline(LPVOID p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return 0;
}

bool create_thread(void (*fn)(void*), void* arg) {
  auto* start = new ThreadStart{fn, arg};
  // Once this succeeds the new thread owns start; on failure no thread will free it, so it is
  // deleted here.
  HANDLE h = CreateThread(nullptr, 0, thread_trampoline, start, 0, nullptr);
  if (!h) {
    delete start;
    return false;
  }
  CloseHandle(h);  // detached: nobody waits for it
  return true;
}

void at_exit(void (*fn)()) { atexit(fn); }

// The C library's exit, not the Win32 ExitProcess, so that handlers registered through at_exit
// run.
void exit_process(int code) { exit(code); }

void format_message(uint32_t code, char* buf, size_t size) {
  if (size == 0) return;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           (DWORD)size, nullptr);
  // An unknown code still gives text, such as "error 1234"; n stays 0, so the trimming below is
  // skipped.
  if (n == 0) snprintf(buf, size, "error %u", code);
  // The system's texts end in "\r\n".
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
}

uint32_t module_file_name(char* buf, uint32_t size) { return GetModuleFileNameA(nullptr, buf, size); }

// GetLastError has to be read right after CreateMutexA: the handle is valid for a new and an
// opened mutex alike, and just the code tells them apart.
bool create_named_mutex(const char* name, bool* already_exists) {
  // Kept open for the process's life: its existence is the running copy's mark.
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  *already_exists = h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) {
    // Made by a copy under another account: it exists all the same.
    *already_exists = true;
    // Success for the caller: no handle is held, but already_exists gives the answer it asked for.
    return true;
  }
  return h != nullptr;
}

// ---- support library and consoles ------------------------------------------

void init_common_controls() {
  INITCOMMONCONTROLSEX icc = {};
  icc.dwSize = sizeof(icc);
  icc.dwICC = ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&icc);
}

bool init_sockets() {
  WSADATA data;
  // Asks for Winsock 2.2. WSAStartup returns its error code directly, so 0 is success.
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void cleanup_sockets() { WSACleanup(); }

bool attach_parent_console() {
  typedef BOOL(WINAPI * AttachConsoleFn)(DWORD);
  // Looked up at run time so that the program still loads where KERNEL32.DLL does not export it.
  auto fn = reinterpret_cast<AttachConsoleFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "AttachConsole")));
  if (!fn || !fn(ATTACH_PARENT_PROCESS)) return false;
  // The C streams were set up before the console was attached, so they are reopened to reach it.
  freopen("CONOUT$", "w", stdout);
  freopen("CONOUT$", "w", stderr);
  return true;
}

bool alloc_console() {
  if (!AllocConsole()) return false;
  freopen("CONOUT$", "w", stdout);
  freopen("CONOUT$", "w", stderr);
  return true;
}

void write_console(const char* text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // A windowed program started without redirection has no output handle; the text is then dropped.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  // WriteConsoleA works just on a real console handle, so its failure selects the plain write.
  if (!WriteConsoleA(out, text, (DWORD)strlen(text), &written, nullptr)) {
    WriteFile(out, text, (DWORD)strlen(text), &written, nullptr);  // redirected to a file or pipe
  }
}

void set_shutdown_level(uint32_t level) {
  typedef BOOL(WINAPI * SetLevelFn)(DWORD, DWORD);
  auto fn = reinterpret_cast<SetLevelFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "SetProcessShutdownParameters")));
  if (fn) fn(level, 0);
}

// ---- event log -------------------------------------------------------------

WIN_HANDLE register_event_source(const char* source) { return RegisterEventSourceA(nullptr, source); }

bool report_error_event(WIN_HANDLE source, int count, const char** strings) {
  return ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, (WORD)count, 0, strings, nullptr) != 0;
}

void deregister_event_source(WIN_HANDLE source) { DeregisterEventSource(source); }

void message_beep(uint32_t type) { MessageBeep(type); }

// ---- service manager -------------------------------------------------------

void (*g_service_main)(uint32_t, char**) = nullptr;
// Windows passes no context to this kind of control handler, so the shell's function is kept here;
// this allows one service per process.
void (*g_ctrl_handler)(uint32_t) = nullptr;

void WINAPI service_main_trampoline(DWORD argc, LPSTR* argv) { g_service_main(argc, argv); }

void WINAPI ctrl_handler_trampoline(DWORD control) { g_ctrl_handler(control); }

// Returns after the service has stopped, or false when the process was not started by the service
// manager. service_main is stored first because Windows runs it on another thread during the call.
bool start_dispatcher(const char* name, void (*service_main)(uint32_t, char**)) {
  g_service_main = service_main;
  // The table takes a writable name, so a copy is kept; a name over 255 characters is cut.
  static char service_name[256];
  snprintf(service_name, sizeof(service_name), "%s", name);
  SERVICE_TABLE_ENTRYA table[] = {{service_name, service_main_trampoline}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) != 0;
}

WIN_HANDLE register_ctrl_handler(const char* name, void (*handler)(uint32_t)) {
  // Stored before registering, because a control can arrive as soon as the handler is known.
  g_ctrl_handler = handler;
  return reinterpret_cast<WIN_HANDLE>(RegisterServiceCtrlHandlerA(name, ctrl_handler_trampoline));
}

// Copies member by member, so the two records need not share a layout; a member added to
// WIN_SERVICE_STATUS must be added here and in from_native.
void to_native(const WIN_SERVICE_STATUS* in, SERVICE_STATUS* out) {
  out->dwServiceType = in->dwServiceType;
  out->dwCurrentState = in->dwCurrentState;
  out->dwControlsAccepted = in->dwControlsAccepted;
  out->dwWin32ExitCode = in->dwWin32ExitCode;
  out->dwServiceSpecificExitCode = in->dwServiceSpecificExitCode;
  out->dwCheckPoint = in->dwCheckPoint;
  out->dwWaitHint = in->dwWaitHint;
}

void from_native(const SERVICE_STATUS* in, WIN_SERVICE_STATUS* out) {
  out->dwServiceType = in->dwServiceType;
  out->dwCurrentState = in->dwCurrentState;
  out->dwControlsAccepted = in->dwControlsAccepted;
  out->dwWin32ExitCode = in->dwWin32ExitCode;
  out->dwServiceSpecificExitCode = in->dwServiceSpecificExitCode;
  out->dwCheckPoint = in->dwCheckPoint;
  out->dwWaitHint = in->dwWaitHint;
}

bool set_service_status(WIN_HANDLE handle, const WIN_SERVICE_STATUS* status) {
  SERVICE_STATUS st;
  to_native(status, &st);
  return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &st) != 0;
}

SC_HANDLE sc(WIN_HANDLE h) { return reinterpret_cast<SC_HANDLE>(h); }

WIN_HANDLE open_sc_manager(uint32_t access) { return OpenSCManagerA(nullptr, nullptr, access); }

WIN_HANDLE open_service(WIN_HANDLE scm, const char* name, uint32_t access) {
  return OpenServiceA(sc(scm), name, access);
}

WIN_HANDLE create_service(WIN_HANDLE scm, const WIN_CREATE_SERVICE* a) {
  // The dependencies are a list of names ended by an empty one.
  std::string deps;
  // For "tcpip" the list is the five letters and two zero bytes: one ends the name, the other ends
  // the list. Without a dependency a null pointer is passed instead.
  if (a->dependency) {
    deps = a->dependency;
    deps.push_back('\0');
  }
  deps.push_back('\0');
  return CreateServiceA(sc(scm), a->service_name, a->display_name, a->access, a->service_type, a->start_type,
                        a->error_control, a->command, a->load_group, nullptr, a->dependency ? deps.data() : nullptr,
                        a->account, nullptr);
}

bool control_service(WIN_HANDLE service, uint32_t control, WIN_SERVICE_STATUS* status) {
  // Zeroed so that the caller's status gets defined values even when the call fails and leaves st
  // untouched.
  SERVICE_STATUS st = {};
  BOOL ok = ControlService(sc(service), control, &st);
  from_native(&st, status);
  return ok != 0;
}

bool query_service_status(WIN_HANDLE service, WIN_SERVICE_STATUS* status) {
  SERVICE_STATUS st = {};
  BOOL ok = QueryServiceStatus(sc(service), &st);
  from_native(&st, status);
  return ok != 0;
}

bool delete_service(WIN_HANDLE service) { return DeleteService(sc(service)) != 0; }

void close_service_handle(WIN_HANDLE h) { CloseServiceHandle(sc(h)); }

WIN_HANDLE lock_service_database(WIN_HANDLE scm) { return LockServiceDatabase(sc(scm)); }

void unlock_service_database(WIN_HANDLE lock) { UnlockServiceDatabase(static_cast<SC_LOCK>(lock)); }

bool query_lock_status(WIN_HANDLE scm, WIN_LOCK_STATUS* out) {
  DWORD needed = 0;
  QUERY_SERVICE_LOCK_STATUSA probe = {};
  // The lock owner's name is stored behind the record, so this first call with a bare record
  // serves to learn the full size; its failure is expected.
  QueryServiceLockStatusA(sc(scm), &probe, sizeof(probe), &needed);
  // On 64-bit Windows the bare record takes 24 bytes: when 40 are needed 40 are allocated, and
  // when the probe was large enough, 24.
  DWORD size = needed > sizeof(probe) ? needed : (DWORD)sizeof(probe);
  auto* st = static_cast<QUERY_SERVICE_LOCK_STATUSA*>(LocalAlloc(LPTR, size));
  if (!st) return false;
  bool ok = QueryServiceLockStatusA(sc(scm), st, size, &needed) != 0;
  if (ok) {
    out->locked = st->fIsLocked != 0;
    // lpLockOwner points into st's block, so the name is copied before the block is freed; a
    // longer name is cut to 255 characters.
    snprintf(out->owner, sizeof(out->owner), "%s", st->lpLockOwner ? st->lpLockOwner : "");
    out->duration = st->dwLockDuration;
  }
  LocalFree(st);
  return ok;
}

typedef BOOL(WINAPI* ChangeConfig2Fn)(SC_HANDLE, DWORD, LPVOID);

ChangeConfig2Fn change_config2() {
  HMODULE advapi = GetModuleHandleA("ADVAPI32.DLL");
  // The library is not unloaded afterwards, so the address returned below stays valid.
  if (!advapi) advapi = LoadLibraryA("ADVAPI32.DLL");
  if (!advapi) return nullptr;
  return reinterpret_cast<ChangeConfig2Fn>(reinterpret_cast<void*>(GetProcAddress(advapi, "ChangeServiceConfig2A")));
}

bool has_change_config2() { return change_config2() != nullptr; }

bool change_description(WIN_HANDLE service, const char* text) {
  ChangeConfig2Fn fn = change_config2();
  if (!fn) return false;
  SERVICE_DESCRIPTIONA d;
  d.lpDescription = const_cast<char*>(text);
  return fn(sc(service), SERVICE_CONFIG_DESCRIPTION, &d) != 0;
}

// ---- messages and windows --------------------------------------------------

HWND hw(WIN_HWND h) { return static_cast<HWND>(h); }

int message_box(const char* text, const char* title, uint32_t flags) {
  return MessageBoxA(nullptr, text, title, flags);
}

WIN_HWND find_window(const char* cls) { return FindWindowA(cls, nullptr); }

bool post_message(WIN_HWND h, uint32_t msg, uintptr_t w, intptr_t l) { return PostMessageA(hw(h), msg, w, l) != 0; }

// Unlike a posted message, this waits until the window's procedure has handled it and returns its
// result.
intptr_t send_message(WIN_HWND h, uint32_t msg, uintptr_t w, intptr_t l) { return SendMessageA(hw(h), msg, w, l); }

// Fails while the target thread has no message queue; a thread gets one at its first message or
// window call.
bool post_thread_message(uint32_t tid, uint32_t msg, uintptr_t w, intptr_t l) {
  return PostThreadMessageA(tid, msg, w, l) != 0;
}

void post_quit_message(int code) { PostQuitMessage(code); }

void message_loop() {
  MSG msg;
  // GetMessageA gives 0 for the quit message and -1 for an error; testing for more than 0 ends the
  // loop on both. The null window also lets in messages posted to the thread itself.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// The same name gives the same number in other processes of the session, so one copy can signal
// another.
uint32_t register_window_message(const char* name) { return RegisterWindowMessageA(name); }

// The tray window's procedure: one tray window per process.
SHELL_WNDPROC g_tray_proc = nullptr;

LRESULT CALLBACK tray_trampoline(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (g_tray_proc) return g_tray_proc(h, msg, w, l);
  return DefWindowProcA(h, msg, w, l);
}

WIN_HWND create_tray_window(const char* cls, SHELL_WNDPROC proc) {
  // Set before CreateWindowExA, which sends messages such as WM_CREATE to the procedure before it
  // returns.
  g_tray_proc = proc;
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = tray_trampoline;
  wc.hInstance = module();
  wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = cls;
  wc.hIconSm = wc.hIcon;
  // The result is not tested: without a class the creation below returns null, and a class
  // registered earlier by this process still serves.
  RegisterClassExA(&wc);
  return CreateWindowExA(0, cls, cls, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 200, 200, nullptr, nullptr,
                         module(), nullptr);
}

intptr_t def_window_proc(WIN_HWND h, uint32_t msg, uintptr_t w, intptr_t l) { return DefWindowProcA(hw(h), msg, w, l); }

void set_window_data(WIN_HWND h, void* data) { SetWindowLongPtrA(hw(h), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data)); }

void* get_window_data(WIN_HWND h) { return reinterpret_cast<void*>(GetWindowLongPtrA(hw(h), GWLP_USERDATA)); }

bool set_timer(WIN_HWND h, uintptr_t id, uint32_t ms) { return SetTimer(hw(h), id, ms, nullptr) != 0; }

bool kill_timer(WIN_HWND h, uintptr_t id) { return KillTimer(hw(h), id) != 0; }

bool set_foreground_window(WIN_HWND h) { return SetForegroundWindow(hw(h)) != 0; }

// ---- resources, menus, notification area -----------------------------------

WIN_HANDLE load_icon(int id) { return LoadIconA(module(), MAKEINTRESOURCEA(id)); }

WIN_HANDLE load_menu(int id) { return LoadMenuA(module(), MAKEINTRESOURCEA(id)); }

void destroy_menu(WIN_HANDLE m) { DestroyMenu(static_cast<HMENU>(m)); }

// The submenu belongs to m and goes with it, so it is not destroyed on its own.
WIN_HANDLE get_sub_menu(WIN_HANDLE m, int pos) { return GetSubMenu(static_cast<HMENU>(m), pos); }

uint32_t get_menu_item_id(WIN_HANDLE m, int pos) { return GetMenuItemID(static_cast<HMENU>(m), pos); }

void set_menu_default_item(WIN_HANDLE m, uint32_t item) { SetMenuDefaultItem(static_cast<HMENU>(m), item, FALSE); }

void enable_menu_item(WIN_HANDLE m, uint32_t item, bool enabled) {
  EnableMenuItem(static_cast<HMENU>(m), item, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

void track_popup_menu(WIN_HANDLE m, WIN_HWND owner) {
  POINT pt = {};
  // The menu opens at the cursor's screen position. TrackPopupMenu returns after the menu has
  // closed, and the chosen command reaches owner as WM_COMMAND.
  GetCursorPos(&pt);
  TrackPopupMenu(static_cast<HMENU>(m), TPM_LEFTBUTTON, pt.x, pt.y, 0, hw(owner), nullptr);
  // Without a message the menu would not close when the user clicks elsewhere.
  PostMessageA(hw(owner), WM_NULL, 0, 0);
}

int load_string(int id, char* buf, int size) { return LoadStringA(module(), id, buf, size); }

bool notify_icon(uint32_t op, const WIN_NOTIFY_ICON* rec) {
  // The record's real size: the shell of every supported Windows reads the
  // fields up to the tip; it is not the 88 bytes of the first version.
  NOTIFYICONDATAA nid = {};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hw(rec->hwnd);
  nid.uID = rec->id;
  nid.uFlags = rec->flags;
  nid.uCallbackMessage = rec->callback_message;
  nid.hIcon = static_cast<HICON>(rec->icon);
  static_assert(sizeof(nid.szTip) >= sizeof(rec->tip), "the tip fits the record");
  snprintf(nid.szTip, sizeof(nid.szTip), "%s", rec->tip);
  return Shell_NotifyIconA(op, &nid) != 0;
}

// ---- dialogs and controls --------------------------------------------------

// What a dialog's trampoline needs; it lives on the stack of dialog_box while
// the modal dialog runs.
struct DialogStart {
  SHELL_WNDPROC proc;
  void* param;
};
constexpr const char* DIALOG_PROP = "Wyvorn.DialogProc";

INT_PTR CALLBACK dialog_trampoline(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_INITDIALOG) {
    auto* start = reinterpret_cast<DialogStart*>(l);
    // Kept as a window property because the shell's dialog procedures use the window's user data
    // for their own object.
    SetPropA(h, DIALOG_PROP, reinterpret_cast<HANDLE>(start->proc));
    return start->proc(h, msg, w, reinterpret_cast<intptr_t>(start->param));
  }
  auto proc = reinterpret_cast<SHELL_WNDPROC>(GetPropA(h, DIALOG_PROP));
  // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no property; FALSE leaves them to
  // the default handling.
  if (!proc) return FALSE;
  INT_PTR result = proc(h, msg, w, l);
  // WM_NCDESTROY is the last message a window gets, so proc has been called for it before the
  // property goes.
  if (msg == WM_NCDESTROY) RemovePropA(h, DIALOG_PROP);
  return result;
}

intptr_t dialog_box(int id, SHELL_WNDPROC proc, void* param) {
  DialogStart start = {proc, param};
  return DialogBoxParamA(module(), MAKEINTRESOURCEA(id), nullptr, dialog_trampoline,
                         reinterpret_cast<LPARAM>(&start));
}

// The dialog is marked for closing and goes after its procedure returns; result becomes
// dialog_box's return value.
void end_dialog(WIN_HWND h, intptr_t result) { EndDialog(hw(h), result); }

WIN_HWND get_dlg_item(WIN_HWND h, int id) { return GetDlgItem(hw(h), id); }

// Gives screen coordinates. On failure r is left as it was, so a caller that ignores the result
// must set it beforehand.
bool get_window_rect(WIN_HWND h, WIN_RECT* r) {
  RECT rc;
  if (!GetWindowRect(hw(h), &rc)) return false;
  *r = {rc.left, rc.top, rc.right, rc.bottom};
  return true;
}

void move_window(WIN_HWND h, int x, int y, int width, int height) { MoveWindow(hw(h), x, y, width, height, TRUE); }

void set_window_text(WIN_HWND h, const char* text) { SetWindowTextA(hw(h), text); }

int get_window_text_length(WIN_HWND h) { return GetWindowTextLengthA(hw(h)); }

int get_scroll_pos(WIN_HWND h, int bar) { return GetScrollPos(hw(h), bar); }

// Wrappers are needed even for these plain calls: on 32-bit Windows a WINAPI function has another
// calling convention and would not fit the table's pointers.
uint32_t get_last_error() { return GetLastError(); }
uint32_t current_thread_id() { return GetCurrentThreadId(); }
uint32_t current_process_id() { return GetCurrentProcessId(); }
void sleep_ms(uint32_t ms) { Sleep(ms); }

WIN_SHELL_API make_table() {
  // Zeroed first, so a member not assigned below is a null pointer and would crash at its first
  // call; a call added to WIN_SHELL_API needs a line here.
  WIN_SHELL_API a = {};
  a.GetCurrentThreadId = current_thread_id;
  a.GetCurrentProcessId = current_process_id;
  a.CreateThread = create_thread;
  a.Sleep = sleep_ms;
  a.AtExit = at_exit;
  a.ExitProcess = exit_process;
  a.GetLastError = get_last_error;
  a.FormatMessage = format_message;
  a.GetModuleFileName = module_file_name;
  a.CreateNamedMutex = create_named_mutex;
  a.InitCommonControls = init_common_controls;
  a.InitSockets = init_sockets;
  a.CleanupSockets = cleanup_sockets;
  a.AttachParentConsole = attach_parent_console;
  a.AllocConsole = alloc_console;
  a.WriteConsole = write_console;
  a.SetShutdownLevel = set_shutdown_level;
  a.RegisterEventSource = register_event_source;
  a.ReportErrorEvent = report_error_event;
  a.DeregisterEventSource = deregister_event_source;
  a.MessageBeep = message_beep;
  a.StartServiceCtrlDispatcher = start_dispatcher;
  a.RegisterServiceCtrlHandler = register_ctrl_handler;
  a.SetServiceStatus = set_service_status;
  a.OpenSCManager = open_sc_manager;
  a.OpenService = open_service;
  a.CreateService = create_service;
  a.ControlService = control_service;
  a.QueryServiceStatus = query_service_status;
  a.DeleteService = delete_service;
  a.CloseServiceHandle = close_service_handle;
  a.LockServiceDatabase = lock_service_database;
  a.UnlockServiceDatabase = unlock_service_database;
  a.QueryServiceLockStatus = query_lock_status;
  a.HasChangeServiceConfig2 = has_change_config2;
  a.ChangeServiceDescription = change_description;
  a.MessageBox = message_box;
  a.FindWindow = find_window;
  a.PostMessage = post_message;
  a.SendMessage = send_message;
  a.PostThreadMessage = post_thread_message;
  a.PostQuitMessage = post_quit_message;
  a.MessageLoop = message_loop;
  a.RegisterWindowMessage = register_window_message;
  a.CreateTrayWindow = create_tray_window;
  a.DefWindowProc = def_window_proc;
  a.SetWindowData = set_window_data;
  a.GetWindowData = get_window_data;
  a.SetTimer = set_timer;
  a.KillTimer = kill_timer;
  a.SetForegroundWindow = set_foreground_window;
  a.LoadIcon = load_icon;
  a.LoadMenu = load_menu;
  a.DestroyMenu = destroy_menu;
  a.GetSubMenu = get_sub_menu;
  a.GetMenuItemID = get_menu_item_id;
  a.SetMenuDefaultItem = set_menu_default_item;
  a.EnableMenuItem = enable_menu_item;
  a.TrackPopupMenu = track_popup_menu;
  a.LoadString = load_string;
  a.NotifyIcon = notify_icon;
  a.DialogBox = dialog_box;
  a.EndDialog = end_dialog;
  a.GetDlgItem = get_dlg_item;
  a.GetWindowRect = get_window_rect;
  a.MoveWindow = move_window;
  a.SetWindowText = set_window_text;
  a.GetWindowTextLength = get_window_text_length;
  a.GetScrollPos = get_scroll_pos;
  return a;
}

}  // namespace

// The table is built at the first call, which C++ does once even with several threads; the address
// stays valid for the process's life.
const WIN_SHELL_API* win32_shell_api() {
  static const WIN_SHELL_API table = make_table();
  return &table;
}
