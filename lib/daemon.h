// Daemon start-up: detach from the terminal, and drop root privileges to a configured user and group.
#ifndef WYVORN_LIB_DAEMON_H
#define WYVORN_LIB_DAEMON_H

#include "lib/mem_pool.h"

// Turns the process into a background daemon: forks (the parent exits with
// code 0 at once), starts a new session without a controlling terminal, sets
// the file mode mask to 027 and points standard input at /dev/null, and
// standard output and error too unless a debug level is set. Open files and
// the working directory are kept. The signal thread of init_signals() is
// started again in the child. Returns false (errno set) only when the fork
// fails, in the process that called it.
bool daemon_start();

// Switches to `user` and/or `group` (names or numeric ids; null or empty for
// "keep"). A user alone also takes that user's primary group; the
// supplementary groups become the user's (or just `group`). The group is
// changed before the user and the change is checked afterwards. Returns
// false with the reason in `errmsg` for an unknown name or a refused
// change; the caller must then not go on, as it would run with more
// privilege than configured.
bool drop(const char* user, const char* group, POOLMEM*& errmsg);

// False, with the reason in `errmsg`, when drop(user, group) is sure to
// refuse on this platform whatever the names (Windows: any user or group).
// A daemon asks before it makes its pid file, so such a refused start
// leaves none behind.
bool drop_possible(const char* user, const char* group, POOLMEM*& errmsg);

#endif  // WYVORN_LIB_DAEMON_H
