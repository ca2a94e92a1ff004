// Process signals on Windows: console control events (Ctrl+C, Ctrl+Break,
// closing the console, log-off and shut-down) end the daemon through the
// same terminate routine a terminate signal runs on Linux; a service is
// stopped by the service shell calling that routine. A blocked thread is
// interrupted by cancelling its synchronous file I/O; a blocked socket call
// is not reliably ended that way, which is why the connection timers
// (lib/bsock_timer.h) shut the socket down.
#ifdef _WIN32
#include "lib/signals.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::atomic<void (*)(int)> g_terminate{nullptr};
std::atomic<int> g_last_signal{0};
HANDLE g_event_ready = nullptr;
std::once_flag g_started;

// The control handler runs on a thread the system starts; the terminate
// routine runs on the daemon's own waiter thread, as on Linux, so that the
// handler returns at once.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: g_last_signal = SIGINT; break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: g_last_signal = SIGTERM; break;
    default: return FALSE;
  }
  SetEvent(g_event_ready);
  return TRUE;
}

void* signal_waiter(void*) {
  for (;;) {
    if (WaitForSingleObject(g_event_ready, INFINITE) != WAIT_OBJECT_0) continue;
    void (*fn)(int) = g_terminate.load();
    if (fn) fn(g_last_signal.load());
  }
  return nullptr;
}

}  // namespace

bool init_signals(void (*terminate)(int sig)) {
  g_terminate = terminate;
  bool ok = true;
  std::call_once(g_started, [&] {
    g_event_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    pthread_t waiter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = g_event_ready ? pthread_create(&waiter, &attr, signal_waiter, nullptr) : ENOMEM;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      errno = rc;
      ok = false;
      return;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
  });
  return ok;
}

int last_signal_received() { return g_last_signal.load(); }

void restart_signal_thread_after_fork() {}

int interrupt_thread(pthread_t tid) {
  HANDLE h = pthread_gethandle(tid);
  if (!h) return ESRCH;
  // A thread blocked in a synchronous read or write gets
  // ERROR_OPERATION_ABORTED; one not in a call is unaffected.
  if (!CancelSynchronousIo(h) && GetLastError() != ERROR_NOT_FOUND) return ESRCH;
  return 0;
}
PipeSignalBlock::PipeSignalBlock() {}
PipeSignalBlock::~PipeSignalBlock() {}
#endif  // _WIN32
