// The Windows program entry of both daemons.
#include <windows.h>
#include "service/win32/undef_names.h"

#include "service/shell.h"
#include "service/win32/platform.h"
#include "service/win32/program.h"

// Gives the shell its platform table, identity and daemon routines first, then runs it and returns
// its result.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int) {
  shell_init(win32_shell_api(), &program_identity(), &program_daemon());
  return shell_win_main(instance, command_line);
}
