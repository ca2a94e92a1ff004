// The Director's program: its identity and its main and terminate routines
// (no tray).
#include "dird/dird.h"
#include "service/win32/program.h"

namespace {

void run_main(int argc, char** argv) { WyvornMain(argc, argv); }
void run_terminate(int sig) { terminate_dird(sig); }

}  // namespace

const SHELL_IDENTITY& program_identity() { return director_identity(); }

const SHELL_DAEMON& program_daemon() {
  static const SHELL_DAEMON d = {run_main, run_terminate, nullptr, nullptr, nullptr, nullptr};
  return d;
}
