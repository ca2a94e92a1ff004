// Process signals: a sigwait thread runs the terminate routine; TIMEOUT_SIGNAL breaks blocked calls.
#include "lib/signals.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

constexpr int kTerminateSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<void (*)(int)> g_terminate{nullptr};
volatile sig_atomic_t g_last_signal = 0;
std::atomic<bool> g_waiter_running{false};
pthread_t g_waiter;
sigset_t g_terminate_set;
std::once_flag g_timeout_handler_once;

// Runs only where a thread does not block the terminate set (one started
// before init_signals, or one that changed its mask). It records the signal
// and passes it to the waiting thread, which blocks it and so receives it
// through sigwait(). pthread_kill() is async-signal-safe.
extern "C" void record_and_forward(int sig) {
  int saved_errno = errno;
  g_last_signal = sig;
  if (g_waiter_running.load(std::memory_order_acquire)) pthread_kill(g_waiter, sig);
  errno = saved_errno;
}

extern "C" void timeout_signal_handler(int) {
  // Nothing to do: arriving is enough to make the blocked call return EINTR.
}

void install_timeout_handler() {
  struct sigaction sa = {};
  sa.sa_handler = timeout_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked call must return
  sigaction(TIMEOUT_SIGNAL, &sa, nullptr);
}

void* signal_waiter(void*) {
  for (;;) {
    int sig = 0;
    if (sigwait(&g_terminate_set, &sig) != 0) continue;
    g_last_signal = sig;
    g_terminate.load()(sig);
  }
  return nullptr;
}

bool start_waiter() {
  g_waiter_running.store(false, std::memory_order_release);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&g_waiter, &attr, signal_waiter, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  g_waiter_running.store(true, std::memory_order_release);
  return true;
}

}  // namespace

bool init_signals(void (*terminate)(int sig)) {
  std::call_once(g_timeout_handler_once, install_timeout_handler);
  g_terminate = terminate;
  if (g_waiter_running.load(std::memory_order_acquire)) return true;

  sigemptyset(&g_terminate_set);
  for (int sig : kTerminateSignals) sigaddset(&g_terminate_set, sig);
  // Blocked here first, so the waiter and every later thread inherit it.
  pthread_sigmask(SIG_BLOCK, &g_terminate_set, nullptr);

  struct sigaction sa = {};
  sa.sa_handler = record_and_forward;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kTerminateSignals) sigaction(sig, &sa, nullptr);

  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);

  return start_waiter();
}

int last_signal_received() { return g_last_signal; }

void restart_signal_thread_after_fork() {
  if (g_terminate == nullptr || !g_waiter_running.load(std::memory_order_acquire)) return;
  start_waiter();
}

int interrupt_thread(pthread_t tid) {
  std::call_once(g_timeout_handler_once, install_timeout_handler);
  return pthread_kill(tid, TIMEOUT_SIGNAL);
}

PipeSignalBlock::PipeSignalBlock() {
  sigemptyset(&pipe_set_);
  sigaddset(&pipe_set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
}

PipeSignalBlock::~PipeSignalBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set_, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
}
