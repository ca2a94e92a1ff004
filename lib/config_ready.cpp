// The configuration-read report from a daemon to its host program.
#include "lib/config_ready.h"

#include <atomic>

namespace {

std::atomic<CONFIG_READY_HOOK> g_hook{nullptr};

}  // namespace

void set_config_ready_hook(CONFIG_READY_HOOK hook) { g_hook.store(hook); }

void report_config_ready(bool ok, const char* message) {
  // Taken out, so that a second report (a reload) never reaches the host:
  // it only wants to hear how the start-up went.
  CONFIG_READY_HOOK hook = g_hook.exchange(nullptr);
  if (!hook) return;
  hook(ok, ok ? nullptr : (message ? message : "The configuration could not be used"));
}
