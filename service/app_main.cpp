// The shell's program entry, application main and message-loop thread, and
// the ways a second copy reaches the running one.
#include <csignal>
#include <new>
#include <string>

#include "service/shell.h"
#include "service/tray.h"
#include "service/win_service.h"

namespace {

void usage_box() {
  SHELL_STATE& s = shell();
  s.api->MessageBox(s.id->usage, "Wyvorn Usage", WIN_MB_OK);
}

// Posts the registered message to the running copy's tray window. A copy
// running as a service has its windows on the service desktop, which this
// one cannot reach: the box says so and where its report is found (after).
bool show_in_running_copy(uint32_t message, const char* after) {
  SHELL_STATE& s = shell();
  if (PostToWyvorn(message, 0, 0)) return true;
  if (own_service_state() == WIN_SERVICE_RUNNING) {
    std::string text = std::string(s.id->service_name) +
                       " runs as a service, whose windows this desktop does not show. " + after;
    s.api->MessageBox(text.c_str(), s.id->service_name, WIN_MB_ICONINFORMATION);
    return false;
  }
  s.api->MessageBox("No existing instance of Wyvorn storage service could be contacted", s.id->service_name,
                    WIN_MB_ICONWARNING);
  return false;
}

}  // namespace

SHELL_STATE& shell() {
  static SHELL_STATE* state = new SHELL_STATE;  // lives to the process exit, past atexit handlers
  return *state;
}

void shell_init(const WIN_SHELL_API* api, const SHELL_IDENTITY* id, const SHELL_DAEMON* daemon) {
  SHELL_STATE& s = shell();
  s.~SHELL_STATE();
  new (&s) SHELL_STATE;
  s.api = api;
  s.id = id;
  s.daemon = daemon;
}

int shell_win_main(WIN_HANDLE instance, const char* command_line) {
  SHELL_STATE& s = shell();
  const WIN_SHELL_API* api = s.api;
  s.instance = instance;
  s.main_thread_id = api->GetCurrentThreadId();
  s.process_id = api->GetCurrentProcessId();
  if (s.id->has_tray) {
    api->InitCommonControls();
    s.about_message = api->RegisterWindowMessage("Wyvorn.AboutBox.Show");
    s.status_message = api->RegisterWindowMessage("Wyvorn.Status.Show");
  }
  const char* cmd = skip_stray_program_quote(command_line ? command_line : "");
  split_command_line(cmd, s.id->program_name, &s.args);
  SHELL_OPTIONS o = scan_options(cmd, s.id->has_tray);
  s.debug = o.debug;
  switch (o.action) {
    case ShellAction::SERVICE: return WyvornServiceMain();
    case ShellAction::INSTALL: return InstallService(o.rest);
    case ShellAction::REMOVE: return RemoveService();
    // 0 when the running copy was reached, 1 when none was or it failed.
    case ShellAction::ABOUT: return ShowAboutBox() ? 0 : 1;
    case ShellAction::STATUS: return ShowStatus() ? 0 : 1;
    case ShellAction::KILL: return KillRunningCopy() ? 0 : 1;
    case ShellAction::HELP: usage_box(); return 0;
    case ShellAction::BAD:
      api->MessageBox(cmd, "Bad Command Line Options", WIN_MB_OK);
      usage_box();
      return 1;
    case ShellAction::RUN: break;
  }
  WyvornAppMain();
  return 0;
}

void WyvornAppMain() {
  SHELL_STATE& s = shell();
  const WIN_SHELL_API* api = s.api;
  api->InitSockets();
  if (!api->AttachParentConsole() && s.debug) api->AllocConsole();
  api->WriteConsole("\r\n");
  api->SetShutdownLevel(0x100);
  if (s.id->has_tray) {
    // The mutex also finds a copy whose tray window this desktop cannot see
    // (one running as a service); the window finds a copy of an older build.
    bool held_elsewhere = false;
    bool have_mutex = api->CreateNamedMutex(RUNNING_MUTEX_NAME, &held_elsewhere);
    if ((have_mutex && held_elsewhere) || api->FindWindow(TRAY_CLASS_NAME)) {
      const char* text = "Another instance of Wyvorn is already running";
      if (s.as_service) {
        report_start_failure(text);
        api->ExitProcess(1);
      } else {
        api->MessageBox(text, s.id->service_name, WIN_MB_OK);
        api->ExitProcess(0);
      }
      return;
    }
  }
  if (!api->CreateThread(Main_Msg_Loop, nullptr)) {
    LogErrorMsg("Could not start the message loop thread", __FILE__, __LINE__);
  }
  s.daemon->main(s.args.argc, s.args.argv);
  api->PostQuitMessage(0);
  api->CleanupSockets();
  api->ExitProcess(0);
}

void Main_Msg_Loop(void*) {
  SHELL_STATE& s = shell();
  const WIN_SHELL_API* api = s.api;
  // A service stop posts its quit message to this thread from now on.
  s.service_thread_id = api->GetCurrentThreadId();
  if (s.id->has_tray) s.tray = new wyvMenu();
  api->MessageLoop();
  delete s.tray;
  s.tray = nullptr;
  s.service_thread_id = 0;
  shut_down_daemon();
}

void shut_down_daemon() {
  SHELL_STATE& s = shell();
  if (s.shutting_down.exchange(true)) return;
  if (s.as_service) ReportStatus(WIN_SERVICE_STOP_PENDING, WIN_NO_ERROR, STOP_WAIT_HINT_MS);
  // The terminate routine cancels the jobs and ends the process; STOPPED is
  // reported by the exit handler. Nothing may follow it.
  s.daemon->terminate(SIGTERM);
}

bool KillRunningCopy() {
  SHELL_STATE& s = shell();
  // A copy on this desktop is closed through its tray window, as its Close
  // item would; a service copy (or a Director's, which has no tray window)
  // is stopped through the service manager.
  if (s.id->has_tray && s.api->FindWindow(TRAY_CLASS_NAME)) {
    constexpr uint32_t poll_ms = 500;
    for (uint32_t waited = 0; waited < STOP_WAIT_HINT_MS; waited += poll_ms) {
      WIN_HWND hwnd = s.api->FindWindow(TRAY_CLASS_NAME);
      if (!hwnd) return true;
      s.api->PostMessage(hwnd, WIN_WM_CLOSE, 0, 0);
      s.api->Sleep(poll_ms);
    }
    return s.api->FindWindow(TRAY_CLASS_NAME) == nullptr;
  }
  return stop_own_service();
}

bool ShowAboutBox() {
  return show_in_running_copy(shell().about_message,
                              "The console's status command (status storage) reports its version and its jobs.");
}

bool ShowStatus() {
  return show_in_running_copy(shell().status_message,
                              "Its status is reported by the console's status command (status storage).");
}

bool PostToWyvorn(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  SHELL_STATE& s = shell();
  WIN_HWND hwnd = s.api->FindWindow(TRAY_CLASS_NAME);
  if (!hwnd) return false;
  s.api->PostMessage(hwnd, message, wparam, lparam);
  return true;
}
