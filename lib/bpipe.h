// External programs: start a command without a shell, talk to it through pipes, enforce a time limit.
#ifndef WYVORN_LIB_BPIPE_H
#define WYVORN_LIB_BPIPE_H

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lib/berrno.h"
#include "lib/btimers.h"
#include "lib/mem_pool.h"

// A running child. The child leads its own process group, so that a time
// limit ends everything it started. It runs with the default signal mask and
// dispositions and inherits no descriptor but its standard ones.
struct BPIPE {
  pid_t worker_pid;    // the child
  time_t worker_stime; // when it was started
  int wait;            // time limit in seconds, 0 for none
  btimer_t* timer_id;  // the child timer while a time limit runs
  FILE* rfd;           // mode "r": the child's standard output and error
  FILE* wfd;           // mode "w": the child's standard input
#ifdef _WIN32
  void* worker_process; // the child's process handle (Windows has no zombies to wait on)
#endif
};

// Statuses are 0 or the b_errno_* forms of lib/berrno.h; berrno::bstrerror
// gives their text.

// Starts argv[0] (looked up in PATH) with the given arguments, no shell.
// `mode` is "r" (read the child's output, standard error included), "w"
// (write its standard input) or "rw"/"wr"; an unused side is /dev/null.
// With `wait_secs` above 0 the child and its process group are killed once
// it has run that long (SIGTERM, SIGKILL a second later); the limit runs on
// the watchdog thread (lib/watchdog.h), which is started here when it is not
// running. Returns null with errno set when the program cannot be started
// (ENOENT for an unknown program, EINVAL for a bad mode or empty argv).
// The caller ends the child with close_bpipe.
BPIPE* open_bpipe_argv(const std::vector<std::string>& argv, int wait_secs, const char* mode);

// As open_bpipe_argv for the words of the command line `prog`, split with
// split_command_template (lib/command_template.h); a line that does not split
// gives null with errno EINVAL. Never build `prog` by pasting outside values
// into a string: use build_command and open_bpipe_argv for templates.
BPIPE* open_bpipe(const char* prog, int wait_secs, const char* mode);

// Closes the write side, so the child sees the end of its input; for mode
// "rw" before reading the rest of its output. Returns 0.
int close_wpipe(BPIPE* bpipe);

// Closes both sides, waits for the child to end, stops its timer and frees
// `bpipe`. Returns 0 when the child exited with 0, otherwise a status as
// above (b_errno_timeout when its time limit ran out, whatever its exit).
int close_bpipe(BPIPE* bpipe);

// Runs `prog` (split as open_bpipe does) with the time limit and returns its
// status as close_bpipe does. `results` gets the start of its output (at
// most the buffer's current size less one; the rest is read and dropped).
int run_program(const char* prog, int wait_secs, POOLMEM*& results);
int run_program(const char* prog, int wait_secs);  // output discarded
int run_program_argv(const std::vector<std::string>& argv, int wait_secs, POOLMEM*& results);

// As run_program, but `results` gets the whole output (grown as needed).
int run_program_full_output(const char* prog, int wait_secs, POOLMEM*& results);
int run_program_full_output_argv(const std::vector<std::string>& argv, int wait_secs,
                                 POOLMEM*& results);

#endif  // WYVORN_LIB_BPIPE_H
