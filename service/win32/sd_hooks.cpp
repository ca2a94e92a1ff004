// The Storage daemon's program: its identity, main and terminate routines,
// and what its tray shows.
#include "lib/dlist.h"
#include "lib/jcr.h"
#include "service/win32/program.h"
#include "stored/status.h"
#include "stored/stored_daemon.h"

namespace {

// Binds the Storage daemon to the shell: thin wrappers give its routines and status the signatures
// that the table handed out by program_daemon needs.
void run_main(int argc, char** argv) { WyvornMain(argc, argv); }
void run_terminate(int sig) { terminate_stored(sig); }
int tray_state() { return wyv_state; }

int last_job_errors() {
  lock_last_jobs_list();
  // With no finished job listed the result is 0; the count is copied before unlocking, as the
  // entry may go afterwards.
  const auto* job = last_jobs->size() > 0 ? static_cast<const LAST_JOB*>(last_jobs->last()) : nullptr;
  int errors = job ? (int)job->Errors : 0;
  unlock_last_jobs_list();
  return errors;
}

}  // namespace

const SHELL_IDENTITY& program_identity() { return storage_identity(); }

const SHELL_DAEMON& program_daemon() {
  static const SHELL_DAEMON d = {run_main, run_terminate, wyv_status, tray_state, last_job_errors, output_status};
  return d;
}
