// The Windows service shell as the rest of the build sees it: the program
// entry of wyvorn-sd.exe and wyvorn-dir.exe, the service operations, and
// what a daemon owes the shell.
//
// Build (service/CMakeLists.txt):
// - `wyvorn_service_core`: the shell's logic, written against the table of
//   platform operations in service/shell_platform.h. Builds everywhere; the
//   Linux tests (tests/service/) run it against a fake table.
// - `wyvorn_service_sd` and `wyvorn_service_dir` (only when CMAKE_SYSTEM_NAME
//   is Windows): the real Win32 table, `WinMain`, the daemon's hooks and the
//   program's resources (service/wyvorn_sd.rc, service/wyvorn_dir.rc). The
//   Windows executable is made of nothing else:
//       add_executable(wyvorn-sd WIN32)
//       target_link_libraries(wyvorn-sd PRIVATE wyvorn_service_sd)
//   and does NOT compile stored/main.cpp or dird/main.cpp (their `main`
//   would hide `WinMain`). `WinMain` and the resource object reach the
//   executable as interface sources of the library, so no archive member
//   is dropped by the linker; the library also brings -mwindows. The
//   toolchain must name the resource compiler (CMAKE_RC_COMPILER, windres);
//   the .rc files include "service/resource_ids.h" and name their images
//   relative to the source root, which is an include directory.
// - `wyvorn_service_win32`: the real table alone (no daemon), for test
//   programs. tests/service/win32 adds `service_tray_probe` (always, in the
//   Windows build) and, where testing is enabled, the test
//   Service.TrayUnderWine; tests/service/win32/run-under-wine <exe> runs it
//   under wine and Xvfb and returns its exit code (77: wine missing).
//
// What the daemon owes the shell:
// - `WyvornMain`(argc, argv): its main routine; the shell calls it with the
//   arguments split from the Windows command line (entry 0 the program name).
// - `terminate_stored` / `terminate_dird`: the shell calls it with SIGTERM
//   (15) when the service is stopped, the tray's Close is chosen or the
//   message loop ends, i.e. exactly the path a terminate signal takes on
//   Linux, so the jobs are canceled. It must end the process (exit()); the
//   shell reports the service STOPPED from an atexit handler.
// - `report_config_ready`(lib/config_ready.h): true once the configuration
//   was read and checked, false with the message just before the daemon ends
//   over a configuration it cannot use. Under the service manager RUNNING is
//   reported only on the true report; the false report puts the message in
//   the event log and reports STOPPED (exit code 1066, service code 1).
//   A daemon that ends before either report is reported STOPPED the same way
//   with "ended before its configuration was read".
// - Storage daemon only: `wyv_status` and `output_status` (stored/status.h)
//   feed the tray tip and the status window.
#pragma once

#include <cstdint>

// True when the program was started by the service manager ("/service").
bool RunningAsService();

// "/service": starts the service dispatcher; returns 0 when it ends or
// could not start (the failure is in the event log).
int WyvornServiceMain();

// "/install" and "/remove": register or delete this program as an
// own-process, automatically started service. `rest` is the command line
// after "/install"; it is appended to the service's command. Always 0;
// failures are shown in a message box and logged.
int InstallService(const char* rest);
int RemoveService();

// "/kill", "/about", "/status": reach a running Storage daemon through its
// tray window; the program's exit code is 0 when they return true, else 1.
// KillRunningCopy closes a copy on this desktop (Storage daemon) or else
// stops the program's running service through the service manager; false
// when there was none or it did not end in time. ShowAboutBox and
// ShowStatus are false when no tray window answered: against a copy running
// as a service their box says so and that the console's status command
// reports it. (The Director: KillRunningCopy only.)
bool KillRunningCopy();
bool ShowAboutBox();
bool ShowStatus();

// Posts a quit message to the service thread, when there is one.
void ServiceStop();

// Posts a message to the running copy's tray window; false when none exists.
bool PostToWyvorn(uint32_t message, uintptr_t wparam, intptr_t lparam);
