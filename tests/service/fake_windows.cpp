// The fake Windows of the service shell's tests.
#include "fake_windows.h"

#include <cstdio>
#include <cstring>

#include "lib/config_ready.h"

// Replaces the Windows calls of the service shell with state in memory that a test can set up and
// inspect. make_api fills a table of functions that reach their state through this pointer; they
// log what was asked, and flags such as scm_ok make chosen calls fail. Posted messages wait in a
// queue until MessageLoop delivers them, while SendMessage goes straight to the window procedure
// through send(). A new fake becomes current and its destructor restores the one before, so nested
// fakes must end in reverse order. init_shell connects the shell to the table.
FakeWindows* FakeWindows::current = nullptr;

namespace {

// There is no null check, so a FakeWindows has to exist before any function of the table is
// called.
FakeWindows& F() { return *FakeWindows::current; }

// Different kinds of calls share this one log, so a test can check their order relative to each
// other.
void note(const std::string& line) { F().calls.push_back(line); }

// Destroyed windows stay in the map for inspection but count as missing here, so callers need only
// the null check.
FakeWindow* win(WIN_HWND h) {
  auto it = F().windows.find(h);
  return it == F().windows.end() || it->second.destroyed ? nullptr : &it->second;
}

intptr_t edit_message(FakeWindow& w, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  switch (msg) {
    case WIN_EM_GETSEL:
      // Addresses travel as integers in the message parameters, and either may be zero when the
      // sender wants only one end.
      if (wparam) *reinterpret_cast<uint32_t*>(wparam) = w.sel_start;
      if (lparam) *reinterpret_cast<uint32_t*>(lparam) = w.sel_end;
      return 0;
    case WIN_EM_SETSEL:
      w.sel_start = (uint32_t)wparam;
      w.sel_end = (uint32_t)lparam;
      return 0;
    case WIN_EM_REPLACESEL: {
      // Both ends are cut to the text length and put in order, since replace throws on a start
      // past the end. With "abc" and a selection of 5 to 9 both become 3, so the new text is
      // appended.
      size_t a = std::min<size_t>(w.sel_start, w.text.size()), b = std::min<size_t>(w.sel_end, w.text.size());
      if (b < a) std::swap(a, b);
      std::string add = reinterpret_cast<const char*>(lparam);
      w.text.replace(a, b - a, add);
      // The selection collapses behind the inserted text: adding "xy" at 3 leaves it at 5, and the
      // next replacement continues there.
      w.sel_start = w.sel_end = (uint32_t)(a + add.size());
      return 0;
    }
    // The scroll position sits above the low 16 bits, so 0x50004 stores 5. The request code in the
    // low half is ignored.
    case WIN_WM_HSCROLL: w.hscroll = (int)(wparam >> 16); return 0;
    case WIN_WM_VSCROLL: w.vscroll = (int)(wparam >> 16); return 0;
    default: return 0;
  }
}

// The entries are plain function pointers, so the lambdas cannot capture anything and go through
// F() instead.
WIN_SHELL_API make_api() {
  WIN_SHELL_API a = {};
  a.GetCurrentThreadId = [] { return F().thread_id; };
  a.GetCurrentProcessId = []() -> uint32_t { return 4242; };
  // Starts no thread. The function and its argument are stored until a test runs them itself,
  // which keeps the order of events fixed.
  a.CreateThread = [](void (*fn)(void*), void* arg) {
    if (!F().thread_ok) return false;
    F().threads.emplace_back(fn, arg);
    return true;
  };
  // Returns at once, so waiting loops take no time and a test can check the requested delays.
  a.Sleep = [](uint32_t ms) { F().sleeps.push_back(ms); };
  a.AtExit = [](void (*fn)()) { F().exit_handlers.push_back(fn); };
  // Unlike the real call this one returns, so the code after it in the shell keeps running during
  // a test.
  a.ExitProcess = [](int code) {
    note("exit " + std::to_string(code));
    F().exits.push_back(code);
  };
  a.GetLastError = [] { return F().last_error; };
  a.FormatMessage = [](uint32_t code, char* buf, size_t size) { snprintf(buf, size, "system text %u", code); };
  // Size must be at least 1. A path of 10 characters in a buffer of 8 is cut to 7 plus the
  // terminator and returns 8, the sign of truncation; a buffer of 11 returns 10. An empty
  // module_path plays the failing call.
  a.GetModuleFileName = [](char* buf, uint32_t size) -> uint32_t {
    const std::string& p = F().module_path;
    if (p.empty()) return 0;
    size_t n = std::min<size_t>(p.size(), size - 1);
    memcpy(buf, p.data(), n);
    buf[n] = 0;
    return p.size() >= size ? size : (uint32_t)n;
  };
  // Creating a mutex does not add it to mutexes_held. A test puts a name there to play an instance
  // that is already running.
  a.CreateNamedMutex = [](const char* name, bool* exists) {
    note(std::string("mutex ") + name);
    *exists = F().mutexes_held.count(name) > 0;
    return true;
  };
  a.InitCommonControls = [] { note("InitCommonControls"); };
  a.InitSockets = [] {
    note("InitSockets");
    return true;
  };
  a.CleanupSockets = [] { note("CleanupSockets"); };
  a.AttachParentConsole = [] { return false; };
  a.AllocConsole = [] {
    note("AllocConsole");
    return true;
  };
  a.WriteConsole = [](const char* text) { F().console += text; };
  a.SetShutdownLevel = [](uint32_t level) { note("shutdown level " + std::to_string(level)); };
  a.RegisterEventSource = [](const char* source) -> WIN_HANDLE { return F().new_handle(); };
  // The strings are copied into the event, so they stay readable after the caller's array is gone.
  a.ReportErrorEvent = [](WIN_HANDLE, int count, const char** strings) {
    F().events.emplace_back(strings, strings + count);
    return true;
  };
  a.DeregisterEventSource = [](WIN_HANDLE) {};
  a.MessageBeep = [](uint32_t) {};
  // The real dispatcher runs the service main and blocks until the service ends. This one only
  // stores the pointer, and the test decides when to call it.
  a.StartServiceCtrlDispatcher = [](const char* name, void (*main)(uint32_t, char**)) {
    note(std::string("dispatcher ") + name);
    F().service_main = main;
    return F().dispatcher_ok;
  };
  a.RegisterServiceCtrlHandler = [](const char* name, void (*handler)(uint32_t)) -> WIN_HANDLE {
    F().ctrl_handler = handler;
    return F().handler_ok ? F().new_handle() : nullptr;
  };
  // The status is kept in full in statuses and by state number in the shared log, which shows
  // where it fell among the other calls.
  a.SetServiceStatus = [](WIN_HANDLE, const WIN_SERVICE_STATUS* st) {
    F().statuses.push_back(*st);
    note("status " + std::to_string(st->dwCurrentState));
    return F().set_status_ok;
  };
  a.OpenSCManager = [](uint32_t access) -> WIN_HANDLE {
    note("OpenSCManager " + std::to_string(access));
    return F().scm_ok ? F().new_handle() : nullptr;
  };
  // The handle is the address of the FakeService itself; the functions below that take a service
  // handle cast it back. A deleted service is reported like one that never existed.
  a.OpenService = [](WIN_HANDLE, const char* name, uint32_t) -> WIN_HANDLE {
    auto it = F().services.find(name);
    if (it == F().services.end() || it->second.deleted) return nullptr;
    return &it->second;
  };
  a.CreateService = [](WIN_HANDLE, const WIN_CREATE_SERVICE* args) -> WIN_HANDLE {
    if (!F().create_service_ok) return nullptr;
    FakeService& s = F().services[args->service_name];
    s.args = *args;
    s.name = args->service_name;
    s.display = args->display_name;
    s.command = args->command;
    // A std::string cannot be built from null, so a service without dependencies is stored with an
    // empty string.
    s.dependency = args->dependency ? args->dependency : "";
    // The struct copy still points at the caller's strings. Redirecting the pointers to the copies
    // held in s keeps args readable after the caller returns.
    s.args.service_name = s.name.c_str();
    s.args.display_name = s.display.c_str();
    s.args.command = s.command.c_str();
    s.args.dependency = s.dependency.c_str();
    return &s;
  };
  // Whatever the control code, a running service goes to stop pending. In any other state the call
  // fails and leaves st untouched.
  a.ControlService = [](WIN_HANDLE h, uint32_t control, WIN_SERVICE_STATUS* st) {
    auto* s = static_cast<FakeService*>(h);
    note("ControlService " + std::to_string(control));
    if (s->state != WIN_SERVICE_RUNNING) return false;
    s->state = WIN_SERVICE_STOP_PENDING;
    st->dwCurrentState = s->state;
    return true;
  };
  a.QueryServiceStatus = [](WIN_HANDLE h, WIN_SERVICE_STATUS* st) {
    auto* s = static_cast<FakeService*>(h);
    // stop_polls is the number of queries that still see the stop pending: with 2, the first and
    // second report pending and the third reports stopped.
    if (s->state == WIN_SERVICE_STOP_PENDING && s->stop_polls-- <= 0) s->state = WIN_SERVICE_STOPPED;
    st->dwCurrentState = s->state;
    return true;
  };
  // Only marks the entry, so open handles stay valid and a test can still inspect the service.
  a.DeleteService = [](WIN_HANDLE h) {
    static_cast<FakeService*>(h)->deleted = true;
    note("DeleteService");
    return true;
  };
  a.CloseServiceHandle = [](WIN_HANDLE) { note("CloseServiceHandle"); };
  a.LockServiceDatabase = [](WIN_HANDLE) -> WIN_HANDLE { return F().lock_ok ? F().new_handle() : nullptr; };
  a.UnlockServiceDatabase = [](WIN_HANDLE) { note("UnlockServiceDatabase"); };
  // Reports a fixed lock holder, whatever lock_ok says.
  a.QueryServiceLockStatus = [](WIN_HANDLE, WIN_LOCK_STATUS* st) {
    st->locked = true;
    snprintf(st->owner, sizeof(st->owner), "%s", "setup.exe");
    st->duration = 12;
    return true;
  };
  a.HasChangeServiceConfig2 = [] { return F().has_config2; };
  a.ChangeServiceDescription = [](WIN_HANDLE h, const char* text) {
    static_cast<FakeService*>(h)->description = text;
    return true;
  };
  a.MessageBox = [](const char* text, const char* title, uint32_t flags) {
    F().boxes.push_back({text, title, flags});
    return 1;
  };
  a.FindWindow = [](const char* cls) { return F().find(cls); };
  // The message is recorded before the window is looked up, so posts to missing windows are
  // visible too. Foreign windows have no procedure, so their messages never enter the queue.
  a.PostMessage = [](WIN_HWND h, uint32_t msg, uintptr_t w, intptr_t l) {
    F().posted.push_back({h, msg, w, l});
    FakeWindow* fw = win(h);
    if (!fw) return false;
    if (fw->cls == "foreign") {
      // A foreign window can ignore some close requests: with closes_to_go at 3 it disappears on
      // the third.
      if (msg == WIN_WM_CLOSE && --fw->closes_to_go <= 0) fw->destroyed = true;
    } else {
      F().queue.push_back({h, msg, w, l});
    }
    return true;
  };
  a.SendMessage = [](WIN_HWND h, uint32_t msg, uintptr_t w, intptr_t l) { return F().send(h, msg, w, l); };
  a.PostThreadMessage = [](uint32_t tid, uint32_t msg, uintptr_t w, intptr_t l) {
    F().posted.push_back({nullptr, msg, w, l});
    note("thread message " + std::to_string(tid) + " " + std::to_string(msg));
    // Other thread messages are only recorded; a quit is queued because it has to end MessageLoop.
    // The thread id is logged but not compared.
    if (msg == WIN_WM_QUIT) F().queue.push_back({nullptr, WIN_WM_QUIT, 0, 0});
    return true;
  };
  a.PostQuitMessage = [](int) {
    F().quits++;
    // The quit joins the end of the queue, so messages posted earlier are still delivered first.
    F().queue.push_back({nullptr, WIN_WM_QUIT, 0, 0});
  };
  // Returns when the queue runs empty, where a real loop would wait, so a test without a quit
  // message does not hang.
  a.MessageLoop = [] {
    note("message loop");
    while (!F().queue.empty()) {
      FakeMessage m = F().queue.front();
      // The message is copied and removed before delivery because its handler may post more
      // messages or enter this loop again.
      F().queue.pop_front();
      if (m.msg == WIN_WM_QUIT) return;
      F().send(m.hwnd, m.msg, m.wparam, m.lparam);
    }
  };
  a.RegisterWindowMessage = [](const char* name) -> uint32_t {
    return strcmp(name, "Wyvorn.AboutBox.Show") == 0 ? 0xC001 : 0xC002;
  };
  a.CreateTrayWindow = [](const char* cls, SHELL_WNDPROC proc) -> WIN_HWND {
    if (!F().tray_window_ok) return nullptr;
    WIN_HWND h = F().new_window(cls, proc);
    // The window is already in the map at this point, so the procedure can store its data while
    // handling the create message.
    proc(h, WIN_WM_CREATE, 0, 0);
    return h;
  };
  a.DefWindowProc = [](WIN_HWND h, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    FakeWindow* fw = win(h);
    if (msg == WIN_WM_CLOSE && fw) {
      // The procedure gets the destroy message while the window still counts as alive. Marking it
      // first would make GetWindowData return null inside that handler.
      fw->proc(h, WIN_WM_DESTROY, 0, 0);
      fw->destroyed = true;
    }
    return 0;
  };
  a.SetWindowData = [](WIN_HWND h, void* data) {
    if (FakeWindow* fw = win(h)) fw->data = data;
  };
  a.GetWindowData = [](WIN_HWND h) -> void* {
    FakeWindow* fw = win(h);
    return fw ? fw->data : nullptr;
  };
  a.SetTimer = [](WIN_HWND h, uintptr_t id, uint32_t ms) {
    note("SetTimer " + std::to_string(ms));
    if (FakeWindow* fw = win(h)) fw->timers.insert(id);
    return true;
  };
  a.KillTimer = [](WIN_HWND h, uintptr_t id) {
    if (FakeWindow* fw = win(h)) fw->timers.erase(id);
    return true;
  };
  a.SetForegroundWindow = [](WIN_HWND) { return true; };
  // The resource id doubles as the handle, so a test can tell from a handle which icon was used.
  a.LoadIcon = [](int id) { return reinterpret_cast<WIN_HANDLE>((intptr_t)id); };
  a.LoadMenu = [](int id) { return reinterpret_cast<WIN_HANDLE>((intptr_t)id); };
  a.DestroyMenu = [](WIN_HANDLE) { note("DestroyMenu"); };
  a.GetSubMenu = [](WIN_HANDLE menu, int pos) { return reinterpret_cast<WIN_HANDLE>((intptr_t)(1000 + pos)); };
  a.GetMenuItemID = [](WIN_HANDLE, int pos) -> uint32_t { return pos == 0 ? 40005 : 0; };
  a.SetMenuDefaultItem = [](WIN_HANDLE, uint32_t item) { note("default item " + std::to_string(item)); };
  a.EnableMenuItem = [](WIN_HANDLE, uint32_t item, bool on) { F().menu_enabled[item] = on; };
  a.TrackPopupMenu = [](WIN_HANDLE, WIN_HWND) { note("TrackPopupMenu"); };
  // Only id 100 has a text. The result 6 is the length of "Wyvorn" and does not depend on the
  // buffer size; 0 means failure.
  a.LoadString = [](int id, char* buf, int size) {
    if (!F().load_string_ok || id != 100) return 0;
    snprintf(buf, (size_t)size, "%s", "Wyvorn");
    return 6;
  };
  // The record is copied before the result is decided, so attempts that fail through notify_ok are
  // listed too.
  a.NotifyIcon = [](uint32_t op, const WIN_NOTIFY_ICON* rec) {
    F().notifications.emplace_back(op, *rec);
    note("notify " + std::to_string(op));
    return F().notify_ok;
  };
  a.DialogBox = [](int id, SHELL_WNDPROC proc, void* param) -> intptr_t {
    // Opens the dialog and returns at once: the test then plays its messages.
    F().dialogs.push_back(id);
    WIN_HWND h = F().new_window("dialog", proc);
    F().windows[h].dialog_id = id;
    F().control(h, 1);  // the OK button exists from the start
    // dialog_id and the OK button are in place before this message, so the handler can already use
    // them.
    proc(h, WIN_WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(param));
    return -2;
  };
  // Marks the dialog closed without sending a destroy message, and drops the result value.
  a.EndDialog = [](WIN_HWND h, intptr_t) {
    if (FakeWindow* fw = win(h)) fw->destroyed = true;
  };
  // Never fails for an unknown id, because control() creates what is asked for.
  a.GetDlgItem = [](WIN_HWND dialog, int id) { return F().control(dialog, id); };
  a.GetWindowRect = [](WIN_HWND h, WIN_RECT* r) {
    FakeWindow* fw = win(h);
    if (!fw) return false;
    *r = fw->rect;
    return true;
  };
  a.MoveWindow = [](WIN_HWND h, int x, int y, int w, int ht) {
    // The rectangle holds edges, not sizes: x 10 with width 80 gives a right edge of 90.
    if (FakeWindow* fw = win(h)) fw->rect = {x, y, x + w, y + ht};
  };
  a.SetWindowText = [](WIN_HWND h, const char* text) {
    if (FakeWindow* fw = win(h)) {
      fw->text = text;
      // New text resets the selection, which could otherwise point past the end of a shorter text.
      fw->sel_start = fw->sel_end = 0;
    }
  };
  a.GetWindowTextLength = [](WIN_HWND h) {
    FakeWindow* fw = win(h);
    return fw ? (int)fw->text.size() : 0;
  };
  a.GetScrollPos = [](WIN_HWND h, int bar) {
    FakeWindow* fw = win(h);
    return fw ? (bar == WIN_SB_HORZ ? fw->hscroll : fw->vscroll) : 0;
  };
  return a;
}

}  // namespace

// previous_ reads current before the body overwrites it, so the destructor can bring the outer
// fake back.
FakeWindows::FakeWindows() : api(make_api()), previous_(current) {
  current = this;
  daemon_ops.main = [](int argc, char** argv) {
    F().daemon.main_calls.emplace_back(argv, argv + argc);
    note("daemon main");
    FakeDaemon& d = F().daemon;
    // The configuration result is reported before during_main runs, so that hook sees a daemon
    // past its startup. With report_config off the daemon stays silent about it.
    if (d.report_config) report_config_ready(d.config_ok, d.config_message.c_str());
    if (d.during_main) d.during_main();
  };
  daemon_ops.terminate = [](int sig) {
    note("terminate " + std::to_string(sig));
    F().daemon.terminate_calls.push_back(sig);
  };
  daemon_ops.tray_status = [](char* buf, int size) {
    // A null buffer or a size of 0 writes nothing; longer text is cut to fit.
    if (buf && size > 0) snprintf(buf, (size_t)size, "%s", F().daemon.tray_text.c_str());
    return buf;
  };
  daemon_ops.tray_state = [] { return F().daemon.tray_letter; };
  daemon_ops.last_job_errors = [] { return F().daemon.errors; };
  daemon_ops.status_report = [](void (*sendit)(const char*, int, void*), void* ctx) {
    for (const std::string& piece : F().daemon.report) sendit(piece.c_str(), (int)piece.size(), ctx);
  };
}

FakeWindows::~FakeWindows() {
  // Clears the hook before this fake goes away, so a later report does not run a hook left over
  // from it.
  set_config_ready_hook(nullptr);
  current = previous_;
  // The shell goes back to the fake that was current before this one.
  if (current) current->init_shell(current->storage_);
}

void FakeWindows::init_shell(bool storage) {
  // Remembered so that a nested fake's destructor can set the shell up again with the same
  // identity.
  storage_ = storage;
  shell_init(&api, storage ? &storage_identity() : &director_identity(), &daemon_ops);
}

// A null proc is allowed; send() then answers 0.
WIN_HWND FakeWindows::new_window(const std::string& cls, SHELL_WNDPROC proc) {
  WIN_HWND h = new_handle();
  windows[h].cls = cls;
  windows[h].proc = proc;
  return h;
}

WIN_HWND FakeWindows::add_window(const std::string& cls) {
  // The class name goes into text because cls marks the window as foreign, which PostMessage and
  // find() test for.
  WIN_HWND h = new_window("foreign", nullptr);
  windows[h].text = cls;  // a foreign window's class name
  return h;
}

// Matches foreign windows by text and the others by cls. With several matches the first in map
// order wins.
WIN_HWND FakeWindows::find(const std::string& cls) const {
  for (const auto& [h, w] : windows) {
    if (w.destroyed) continue;
    if ((w.cls == "foreign" && w.text == cls) || w.cls == cls) return h;
  }
  return nullptr;
}

WIN_HWND FakeWindows::dialog(int id) const {
  for (const auto& [h, w] : windows) {
    if (!w.destroyed && w.cls == "dialog" && w.dialog_id == id) return h;
  }
  return nullptr;
}

// Dialog handle 5 and id 3 give 0x50003, which stays unique while ids are below 0x10000. Asking
// again returns the same window, so its text and selection last between calls.
WIN_HWND FakeWindows::control(WIN_HWND dialog, int id) {
  // Controls get handles derived from their dialog's, made on first use.
  WIN_HWND h = reinterpret_cast<WIN_HWND>(reinterpret_cast<uintptr_t>(dialog) * 0x10000 + (uintptr_t)id);
  if (!windows.count(h)) {
    FakeWindow& w = windows[h];
    w.cls = id == 1 ? "button" : "edit";
    if (id == 1) w.rect = {300, 8, 380, 33};  // an 80 x 25 button
  }
  return h;
}

// Edit controls have no procedure, so they are handled before the null check that makes buttons
// and foreign windows answer 0.
intptr_t FakeWindows::send(WIN_HWND hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  FakeWindow* w = win(hwnd);
  if (!w) return 0;
  if (w->cls == "edit") return edit_message(*w, msg, wparam, lparam);
  if (!w->proc) return 0;
  return w->proc(hwnd, msg, wparam, lparam);
}

// Runs the stored handlers in the order they were registered and keeps the list, so a second call
// runs them again.
void FakeWindows::run_exit_handlers() {
  for (auto fn : exit_handlers) fn();
}
