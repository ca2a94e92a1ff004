// The service manager's side of the shell: dispatcher, control handler, work
// thread, status reports and the event log.
#include <cstdio>
#include <mutex>

#include "lib/config_ready.h"
#include "service/shell.h"
#include "service/win_service.h"

namespace {

// ReportStatus runs on the control handler's thread and on the daemon's.
std::mutex g_status_mutex;

}  // namespace

void report_start_failure(const char* message) {
  LogErrorMsg(message, __FILE__, __LINE__);
  {
    std::lock_guard<std::mutex> lk(g_status_mutex);
    shell().status.dwServiceSpecificExitCode = 1;
  }
  ReportStatus(WIN_SERVICE_STOPPED, WIN_ERROR_SERVICE_SPECIFIC_ERROR, 0);
}

bool RunningAsService() { return shell().as_service; }

int WyvornServiceMain() {
  SHELL_STATE& s = shell();
  s.as_service = true;
  if (!s.api->StartServiceCtrlDispatcher(s.id->service_name, ServiceMain)) {
    LogErrorMsg("StartServiceCtrlDispatcher failed.", __FILE__, __LINE__);
  }
  return 0;
}

void ServiceMain(uint32_t argc, char** argv) {
  SHELL_STATE& s = shell();
  s.status_handle = s.api->RegisterServiceCtrlHandler(s.id->service_name, ServiceCtrl);
  if (!s.status_handle) {
    // Nothing can be reported without the handle, and a box would wait on a
    // desktop nobody sees: the process ends, which the service manager
    // records as the service's failure.
    LogErrorMsg("RegisterServiceCtlHandler failed", __FILE__, __LINE__);
    s.api->ExitProcess(1);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g_status_mutex);
    // An own-process service: the program holds one service and shows no
    // window on the interactive desktop.
    s.status.dwServiceType = WIN_SERVICE_WIN32_OWN_PROCESS;
    s.status.dwServiceSpecificExitCode = 0;
  }
  if (!ReportStatus(WIN_SERVICE_START_PENDING, WIN_NO_ERROR, START_WAIT_HINT_MS)) {
    ReportStatus(WIN_SERVICE_STOPPED, s.last_error, 0);
    LogErrorMsg("ReportStatus STOPPED failed 1", __FILE__, __LINE__);
    return;
  }
  if (!s.api->CreateThread(ServiceWorkThread, nullptr)) {
    LogErrorMsg("Could not start the service thread", __FILE__, __LINE__);
    ReportStatus(WIN_SERVICE_STOPPED, s.last_error, 0);
  }
}

void ServiceWorkThread(void*) {
  SHELL_STATE& s = shell();
  s.service_thread_id = s.api->GetCurrentThreadId();
  // RUNNING waits for the daemon's word that its configuration was read;
  // whatever way the process then ends, the service is reported STOPPED.
  set_config_ready_hook(shell_config_ready);
  s.api->AtExit(shell_process_exit);
  WyvornAppMain();
  s.service_thread_id = 0;
  ReportStatus(WIN_SERVICE_STOPPED, s.last_error, 0);
}

void shell_config_ready(bool ok, const char* message) {
  SHELL_STATE& s = shell();
  s.config_reported = true;
  if (!s.as_service) return;
  if (!ok) {
    report_start_failure(message);
    return;
  }
  if (!ReportStatus(WIN_SERVICE_RUNNING, WIN_NO_ERROR, 0)) {
    // A daemon the service manager does not know as running cannot be
    // stopped through it: it ends.
    LogErrorMsg("ReportStatus RUNNING failed", __FILE__, __LINE__);
    report_start_failure("Report Service failure");
    shut_down_daemon();
  }
}

void shell_process_exit() {
  SHELL_STATE& s = shell();
  if (!s.as_service || s.stopped_reported) return;
  if (!s.config_reported) {
    char text[200];
    snprintf(text, sizeof(text), "%s ended before its configuration was read", s.id->service_name);
    report_start_failure(text);
    return;
  }
  ReportStatus(WIN_SERVICE_STOPPED, s.last_error, 0);
}

void ServiceCtrl(uint32_t control) {
  SHELL_STATE& s = shell();
  uint32_t state;
  {
    std::lock_guard<std::mutex> lk(g_status_mutex);
    if (control == WIN_SERVICE_CONTROL_STOP) s.status.dwCurrentState = WIN_SERVICE_STOP_PENDING;
    state = s.status.dwCurrentState;
  }
  if (control == WIN_SERVICE_CONTROL_STOP) {
    uint32_t tid = s.service_thread_id;
    if (tid) s.api->PostThreadMessage(tid, WIN_WM_QUIT, 0, 0);
  }
  ReportStatus(state, WIN_NO_ERROR, 0);
}

void ServiceStop() {
  SHELL_STATE& s = shell();
  uint32_t tid = s.service_thread_id;
  if (tid) s.api->PostThreadMessage(tid, WIN_WM_QUIT, 0, 0);
}

bool ReportStatus(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  SHELL_STATE& s = shell();
  bool ok;
  {
    std::lock_guard<std::mutex> lk(g_status_mutex);
    // The service manager forgets the status handle once it heard STOPPED.
    if (s.stopped_reported) return false;
    WIN_SERVICE_STATUS& st = s.status;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == WIN_SERVICE_START_PENDING ? 0u : (uint32_t)WIN_SERVICE_ACCEPT_STOP;
    st.dwWin32ExitCode = exit_code;
    st.dwWaitHint = wait_hint;
    st.dwCheckPoint = (state == WIN_SERVICE_RUNNING || state == WIN_SERVICE_STOPPED) ? 0 : s.checkpoint++;
    ok = s.api->SetServiceStatus(s.status_handle, &st);
    if (ok && state == WIN_SERVICE_STOPPED) s.stopped_reported = true;
  }
  if (!ok) LogErrorMsg("SetServiceStatus failed", __FILE__, __LINE__);
  return ok;
}

void LogErrorMsg(const char* message, const char* file, int line) {
  SHELL_STATE& s = shell();
  s.last_error = s.api->GetLastError();
  char system_text[512];
  s.api->FormatMessage(s.last_error, system_text, sizeof(system_text));
  char where[600];
  snprintf(where, sizeof(where), "\n\n%s error: %ld at %s:%d", s.id->service_name, (long)s.last_error, file, line);
  WIN_HANDLE source = s.api->RegisterEventSource(s.id->service_name);
  if (!source) return;
  s.api->MessageBeep(0);
  const char* strings[3] = {where, message, system_text};
  s.api->ReportErrorEvent(source, 3, strings);
  s.api->DeregisterEventSource(source);
}
