// Daemon start-up on Windows: there is no fork; the service shell keeps the
// program in the background (as a service, or with its tray window), and
// there are no numeric users and groups to switch to.
#ifdef _WIN32
#include "lib/daemon.h"

#include "lib/message.h"

namespace {
bool is_empty(const char* s) { return s == nullptr || *s == '\0'; }
}  // namespace

bool daemon_start() { return true; }

bool drop(const char* user, const char* group, POOLMEM*& errmsg) { return drop_possible(user, group, errmsg); }

bool drop_possible(const char* user, const char* group, POOLMEM*& errmsg) {
  if (is_empty(user) && is_empty(group)) return true;
  Mmsg(errmsg,
       "A user or group to run as (%s%s%s) cannot be set on Windows; the service's log-on account "
       "decides. Remove it from the configuration or the command line.\n",
       is_empty(user) ? "" : user, !is_empty(user) && !is_empty(group) ? ":" : "",
       is_empty(group) ? "" : group);
  return false;
}
#endif  // _WIN32
