// The service shell's process-wide state and its inner routines: the program
// entry's logic, the application main, the message-loop thread and the
// service manager's callbacks. win_service.h holds the operations others call.
#pragma once

#include <atomic>
#include <cstdint>

#include "service/command_line.h"
#include "service/shell_identity.h"
#include "service/shell_platform.h"

struct wyvMenu;

// Everything the shell keeps for the process's life.
struct SHELL_STATE {
  const WIN_SHELL_API* api = nullptr;
  const SHELL_IDENTITY* id = nullptr;
  const SHELL_DAEMON* daemon = nullptr;
  SHELL_ARGS args;                             // the daemon's argument vector
  WIN_HANDLE instance = nullptr;
  uint32_t main_thread_id = 0;
  uint32_t process_id = 0;
  bool debug = false;                          // "/debug"
  bool as_service = false;                     // started by the service manager
  std::atomic<uint32_t> service_thread_id{0};  // a stop posts its quit message here; 0 none
  WIN_SERVICE_STATUS status = {};              // the record last set (or to be set)
  WIN_HANDLE status_handle = nullptr;
  uint32_t checkpoint = 1;                     // next checkpoint of a pending state
  uint32_t last_error = 0;                     // saved by LogErrorMsg: the exit code of later reports
  std::atomic<bool> config_reported{false};    // the daemon said how its configuration went
  std::atomic<bool> stopped_reported{false};   // STOPPED was set: nothing is reported after it
  std::atomic<bool> shutting_down{false};      // the daemon's terminate routine was called
  uint32_t about_message = 0;                  // "Wyvorn.AboutBox.Show"
  uint32_t status_message = 0;                 // "Wyvorn.Status.Show"
  wyvMenu* tray = nullptr;                     // the message-loop thread's tray object
};

// The one state (the service manager's callbacks carry no context).
SHELL_STATE& shell();

// Selects the platform table, the identity and the daemon, and resets every
// process-wide value. Call before any other routine (each test case does).
void shell_init(const WIN_SHELL_API* api, const SHELL_IDENTITY* id, const SHELL_DAEMON* daemon);

// The program entry's logic: saves the process values, splits the command
// line and acts on its option words. Returns the action's result; when the
// daemon runs it returns only if the daemon's main routine did.
int shell_win_main(WIN_HANDLE instance, const char* command_line);

// Starts the daemon on this thread after the consoles and the message-loop
// thread (Storage daemon: refuses to start beside a running copy).
void WyvornAppMain();

// The message-loop thread: the tray object (Storage daemon), the loop, then
// the daemon's shut-down.
void Main_Msg_Loop(void* param);

// Ends the daemon through its terminate routine with SIGTERM, as a signal
// would on Linux, so the running jobs are canceled; under the service
// manager STOP_PENDING is reported first. Ends the process; returns only
// with a fake table.
void shut_down_daemon();

// The service manager's callbacks.
void ServiceMain(uint32_t argc, char** argv);
void ServiceCtrl(uint32_t control);
void ServiceWorkThread(void* param);

// Sets the service status record (accepted controls and checkpoint follow
// the state). Returns the platform's success flag; a failure is logged.
bool ReportStatus(uint32_t state, uint32_t exit_code, uint32_t wait_hint);

// A start that failed under the service manager: message goes to the event
// log, and STOPPED is reported with the service-specific exit code 1 (no box:
// a service's desktop is seen by nobody).
void report_start_failure(const char* message);

// Saves the last error code and reports message with its place and the
// system's text to the event log under the service name.
void LogErrorMsg(const char* message, const char* file, int line);

// Sets the service's description when the platform offers it, locking the
// service database around it; each failure is logged.
void set_service_description(WIN_HANDLE scm, WIN_HANDLE service, const char* text);

// Asks the running service to stop and waits, polling every poll_ms, until
// the service manager reports it STOPPED (at most STOP_WAIT_HINT_MS). False
// when it did not stop; *was_running tells whether the stop was accepted.
bool stop_service(WIN_HANDLE service, uint32_t poll_ms, bool* was_running);

// The state of this program's service (WIN_SERVICE_RUNNING...); 0 when it
// is not installed or the service manager cannot be asked.
uint32_t own_service_state();

// Stops this program's service through the service manager; false when it
// is not running or did not stop.
bool stop_own_service();

// The daemon's configuration report (lib/config_ready.h) as the shell hears it.
void shell_config_ready(bool ok, const char* message);

// The atexit handler: reports STOPPED under the service manager unless it was.
void shell_process_exit();

// How long the service manager is told a stop may take: the daemons wait a
// bounded time for their jobs to end. "/kill" and "/remove" wait as long.
constexpr uint32_t STOP_WAIT_HINT_MS = 90000;
// How long a start may take before the configuration is read.
constexpr uint32_t START_WAIT_HINT_MS = 45000;
