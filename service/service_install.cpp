// The program as a Windows service: installing and removing it, asking its
// state and stopping it.
#include <cstdio>
#include <cstring>
#include <string>

#include "service/shell.h"
#include "service/win_service.h"

namespace {

constexpr const char* SERVICE_OPTION = "/service";
constexpr size_t SERVICE_COMMAND_MAX = 2047;  // what the service manager keeps of a command

// A box titled with the service name, naming the service in its words:
// before + "Wyvorn Storage" + after.
void service_box(const char* before, const char* after, uint32_t flags = WIN_MB_OK) {
  SHELL_STATE& s = shell();
  // The string is local, so the box must be done with it when MessageBox returns.
  std::string text = std::string(before) + s.id->service_word + after;
  s.api->MessageBox(text.c_str(), s.id->service_name, flags);
}

}  // namespace

// Registers this executable under the service manager with "/service" as its option word, which
// makes scan_options choose the service path at start. The result is 0 on failure too; the user
// learns of a failure from the box.
int InstallService(const char* rest) {
  SHELL_STATE& s = shell();
  const WIN_SHELL_API* api = s.api;
  if (!rest) rest = "";
  char path[SERVICE_COMMAND_MAX + 1];
  // 2047 - 1 - 8 leaves 2038 characters, so even an accepted path of full length ends inside the
  // buffer.
  const uint32_t room = (uint32_t)(SERVICE_COMMAND_MAX - 1 - strlen(SERVICE_OPTION));
  uint32_t len = api->GetModuleFileName(path, room);
  // A path that filled the room was cut: registering it would start some
  // other program.
  if (len == 0 || len >= room) {
    service_box("Unable to install ", " service");
    return 0;
  }
  path[len] = '\0';
  // The 5 covers two quotes, two blanks and the end mark. With an empty rest the path may have at
  // most 2047 - 8 - 5 = 2034 characters.
  if (len + strlen(SERVICE_OPTION) + strlen(rest) + 5 > SERVICE_COMMAND_MAX) {
    LogErrorMsg("Service command length too long", __FILE__, __LINE__);
    api->MessageBox("Service command length too long. Service not registered.", s.id->service_name, WIN_MB_OK);
    return 0;
  }
  // The options after "/install" are the service's own.
  std::string command = std::string("\"") + path + "\" " + SERVICE_OPTION + " " + rest;

  WIN_HANDLE scm = api->OpenSCManager(WIN_SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    // LogErrorMsg reads the thread's last error, so it comes before the box, whose own calls could
    // replace that value.
    LogErrorMsg("OpenSCManager failed", __FILE__, __LINE__);
    service_box("The Service Control Manager could not be contacted - the ", " service was not installed");
    return 0;
  }
  WIN_CREATE_SERVICE args = {};
  // RemoveService and the control handler's registration look the service up by this same name, so
  // the three must agree.
  args.service_name = s.id->service_name;
  args.display_name = s.id->display_name;
  args.access = WIN_SERVICE_ALL_ACCESS;
  // Its own process, not interactive: the service holds this program alone
  // and its windows live on the service desktop.
  args.service_type = WIN_SERVICE_WIN32_OWN_PROCESS;
  args.start_type = WIN_SERVICE_AUTO_START;
  args.error_control = WIN_SERVICE_ERROR_NORMAL;
  args.command = command.c_str();
  args.load_group = nullptr;
  // The service manager starts TCP/IP before this service.
  args.dependency = "tcpip";
  args.account = nullptr;
  WIN_HANDLE service = api->CreateService(scm, &args);
  if (!service) {
    LogErrorMsg("CreateService failed", __FILE__, __LINE__);
    service_box("The ", " service could not be installed");
    api->CloseServiceHandle(scm);
    return 0;
  }
  // Needs both handles still open. A description that cannot be set is only logged; the
  // installation stands.
  set_service_description(scm, service, s.id->description);
  api->CloseServiceHandle(service);
  api->CloseServiceHandle(scm);
  // Success is shown only when "/debug" came before "/install"; failures are shown regardless.
  if (s.debug) {
    service_box("The ",
                " service was successfully installed.\nThe service may be started from the Control Panel and "
                "will\nautomatically be run the next time this machine is rebooted.");
  }
  return 0;
}

// Sets the description while holding the service database lock. If the lock is taken elsewhere, it
// reports the holder on the console and leaves the description unset.
void set_service_description(WIN_HANDLE scm, WIN_HANDLE service, const char* text) {
  const WIN_SHELL_API* api = shell().api;
  // Systems without this call have no description to set, so the function ends quietly.
  if (!api->HasChangeServiceConfig2()) return;
  WIN_HANDLE lock = api->LockServiceDatabase(scm);
  if (lock) {
    if (!api->ChangeServiceDescription(service, text)) LogErrorMsg("ChangeServiceConfig2", __FILE__, __LINE__);
    // Reached whether or not the change succeeded, so the database does not stay locked.
    api->UnlockServiceDatabase(lock);
    return;
  }
  // Only a lock held by someone else is worth querying; another error, such as missing access, is
  // logged at once.
  if (api->GetLastError() != WIN_ERROR_SERVICE_DATABASE_LOCKED) {
    LogErrorMsg("LockServiceDatabase", __FILE__, __LINE__);
    return;
  }
  WIN_LOCK_STATUS status = {};
  if (!api->QueryServiceLockStatus(scm, &status)) {
    LogErrorMsg("QueryServiceLockStatus", __FILE__, __LINE__);
  } else if (status.locked) {
    char line[400];
    snprintf(line, sizeof(line), "Locked by: %s, duration: %ld seconds\n", status.owner, (long)status.duration);
    api->WriteConsole(line);
  } else {
    // The holder let go between the failed lock and the query; the lock is not tried again.
    api->WriteConsole("No longer locked\n");
  }
  LogErrorMsg("Could not lock database", __FILE__, __LINE__);
}

int RemoveService() {
  SHELL_STATE& s = shell();
  const WIN_SHELL_API* api = s.api;
  WIN_HANDLE scm = api->OpenSCManager(WIN_SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    service_box("The SCM could not be contacted - the ", " service was not removed");
    return 0;
  }
  WIN_HANDLE service = api->OpenService(scm, s.id->service_name, WIN_SERVICE_ALL_ACCESS);
  if (!service) {
    service_box("The ", " service could not be found");
    api->CloseServiceHandle(scm);
    return 0;
  }
  bool was_running = false;
  if (!stop_service(service, 1000, &was_running) && was_running) {
    service_box("The ", " service could not be stopped");
  }
  if (!api->DeleteService(service)) {
    service_box("The ", " service could not be removed");
  } else if (s.debug) {
    service_box("The ", " service has been removed", WIN_MB_ICONINFORMATION);
  }
  api->CloseServiceHandle(service);
  api->CloseServiceHandle(scm);
  return 0;
}

bool stop_service(WIN_HANDLE service, uint32_t poll_ms, bool* was_running) {
  const WIN_SHELL_API* api = shell().api;
  WIN_SERVICE_STATUS status = {};
  *was_running = api->ControlService(service, WIN_SERVICE_CONTROL_STOP, &status);
  if (!*was_running) return false;
  for (uint32_t waited = 0; status.dwCurrentState == WIN_SERVICE_STOP_PENDING && waited < STOP_WAIT_HINT_MS;
       waited += poll_ms) {
    api->Sleep(poll_ms);
    if (!api->QueryServiceStatus(service, &status)) break;
  }
  return status.dwCurrentState == WIN_SERVICE_STOPPED;
}

namespace {

// Runs fn on this program's service opened with access; false when it is
// not installed or the service manager cannot be reached.
template <typename Fn>
bool with_own_service(uint32_t access, Fn fn) {
  SHELL_STATE& s = shell();
  const WIN_SHELL_API* api = s.api;
  WIN_HANDLE scm = api->OpenSCManager(WIN_SC_MANAGER_CONNECT);
  if (!scm) return false;
  WIN_HANDLE service = api->OpenService(scm, s.id->service_name, access);
  if (service) {
    fn(service);
    api->CloseServiceHandle(service);
  }
  api->CloseServiceHandle(scm);
  return service != nullptr;
}

}  // namespace

uint32_t own_service_state() {
  uint32_t state = 0;
  with_own_service(WIN_SERVICE_QUERY_STATUS, [&](WIN_HANDLE service) {
    WIN_SERVICE_STATUS status = {};
    if (shell().api->QueryServiceStatus(service, &status)) state = status.dwCurrentState;
  });
  return state;
}

bool stop_own_service() {
  bool stopped = false;
  with_own_service(WIN_SERVICE_STOP | WIN_SERVICE_QUERY_STATUS, [&](WIN_HANDLE service) {
    bool was_running = false;
    stopped = stop_service(service, 500, &was_running);
  });
  return stopped;
}
