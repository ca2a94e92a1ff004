// Pid and state files of a daemon, one pair per daemon name and listen port.
#ifndef WYVORN_LIB_PIDFILE_H
#define WYVORN_LIB_PIDFILE_H

#include "lib/mem_pool.h"

// Pid file: "<dir>/<progname>.<port>.pid" holding the process id in decimal
// and a line end.
//
// Creates the pid file for this process and holds it under an exclusive
// lock (flock) until delete_pid_file or the process's end: a file another
// process holds locked, or whose process still runs, makes this fail
// ("already running"), as does a file that cannot be written. Of daemons
// starting at once exactly one succeeds. A file left by a process that no
// longer runs is taken over; a symbolic link is replaced, never written
// through. Calling it again for a file this process holds rewrites the pid.
// Reason in `errmsg`.
bool create_pid_file(const char* dir, const char* progname, int port, POOLMEM*& errmsg);

// Removes the pid file when it names this process (a file another process
// has written is left alone), then drops this process's lock on it.
// Returns true when the file was removed.
bool delete_pid_file(const char* dir, const char* progname, int port);

// State file: "<dir>/<progname>.<port>.state", the terminated-jobs list
// (lib/jcr.h) kept across restarts so that status reports show the jobs of
// the previous run. A text file:
//   line 1:  "wyvorn state 1"
//   then one line per job, oldest first, ten fields separated by one blank:
//   JobId JobType JobLevel JobStatus JobFiles JobBytes Errors start_time
//   end_time Job
// The first nine are decimal numbers (the type, level and status letters as
// their character codes, times in seconds since the epoch); Job, the
// unique job name, runs to the end of the line. Every line ends with "\n".

// Writes the terminated-jobs list (taken under its lock) into the state
// file. It is written to "<file>.tmp" and renamed over the old file, so a
// crash leaves the old or the new file, never a part. Reason in `errmsg`.
bool write_state_file(const char* dir, const char* progname, int port, POOLMEM*& errmsg);

// Appends the jobs of the state file to the terminated-jobs list. A missing
// file is a first start: true, nothing added. A file that does not follow
// the format above in every line (a bad number, a field missing, a name too
// long, a cut-off last line) adds nothing and gives false with the file
// name and line number in `errmsg`.
bool read_state_file(const char* dir, const char* progname, int port, POOLMEM*& errmsg);

#endif  // WYVORN_LIB_PIDFILE_H
