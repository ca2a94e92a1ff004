// Process signals: orderly termination on a dedicated thread, and interruption of blocked threads.
#ifndef WYVORN_LIB_SIGNALS_H
#define WYVORN_LIB_SIGNALS_H

#include <pthread.h>
#include <signal.h>

// The signal that interrupts a thread's blocking system call (a socket read,
// a fifo open). Its handler does nothing and is installed without
// SA_RESTART, so the blocked call returns -1 with errno EINTR; the thread
// then looks at its own flags (timed out, canceled) to see why.
constexpr int TIMEOUT_SIGNAL = SIGUSR2;

// Installs the daemon's signal set; call once, early, before other threads
// start (they inherit the blocked set).
// - SIGINT, SIGTERM, SIGHUP and SIGQUIT end the daemon: they are blocked in
//   the calling thread and waited for with sigwait() by a dedicated thread,
//   which calls `terminate`(signal number). Should one reach a thread that
//   does not block it, the handler only records it and hands it on to that
//   thread. `terminate` normally ends the process; if it returns, the thread
//   waits for the next signal.
// - SIGPIPE is ignored, so that writes to a closed pipe or socket fail with
//   EPIPE instead of ending the daemon.
// - TIMEOUT_SIGNAL gets its do-nothing handler.
// Returns false (errno set) when the thread cannot be started.
bool init_signals(void (*terminate)(int sig));

// The signal the terminate routine was last called for, 0 before any.
int last_signal_received();

// Starts the signal thread again in a child of fork(), which keeps only the
// forking thread. daemon_start() calls it; nothing happens when
// init_signals() was never called.
void restart_signal_thread_after_fork();

// Breaks `tid`'s blocking system call by sending it TIMEOUT_SIGNAL (whose
// handler is installed on first use, with or without init_signals()).
// `tid` must be a live thread. Returns the pthread_kill() result (0 on
// success). A call the thread enters after the signal arrived is not
// interrupted; the thread timers of lib/btimers.h repeat the signal for that.
int interrupt_thread(pthread_t tid);

// Blocks SIGPIPE in the calling thread for its lifetime (writes to a child
// that ended without reading must fail, not kill the daemon); a SIGPIPE
// raised meanwhile is taken off the thread before the mask is restored.
// Windows raises no SIGPIPE: there it does nothing.
class PipeSignalBlock {
 public:
  PipeSignalBlock();
  ~PipeSignalBlock();
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
#ifndef _WIN32
  sigset_t pipe_set_, old_set_;
#endif
};

#endif  // WYVORN_LIB_SIGNALS_H
