// Connection timers on the watchdog: a fired timer shuts the connection down.
#include "lib/bsock_timer.h"

#include "lib/bsock.h"
#include "lib/btimers.h"
#include "lib/message.h"

namespace {

void fire(watchdog_t* wd) {
  auto* t = static_cast<btimer_t*>(wd->data);
  t->killed.store(true);
  Dmsg(100, "Connection timer fired for %s:%s:%d\n", t->bsock->who, t->bsock->host,
       t->bsock->port);
  bnet_interrupt(t->bsock);
}

}  // namespace

btimer_t* start_bsock_timer(BSOCK* bsock, uint32_t wait_secs) {
  if (!bsock) return nullptr;
  if (start_watchdog() != 0) {
    Emsg(MSG_ERROR, 0, "Cannot start the watchdog for a connection timer.\n");
    return nullptr;
  }
  auto* t = new btimer_t{};
  t->type = TYPE_BSOCK;
  t->bsock = bsock;
  t->wd = new_watchdog();
  t->wd->one_shot = true;
  t->wd->interval = wait_secs;
  t->wd->callback = fire;
  t->wd->data = t;
  if (!register_watchdog(t->wd)) {
    Emsg(MSG_ERROR, 0, "Cannot arm a connection timer of %u seconds.\n", wait_secs);
    free_watchdog(t->wd);
    delete t;
    return nullptr;
  }
  return t;
}

void stop_bsock_timer(btimer_t* t) {
  if (!t) return;
  // Waits for a callback that is running, so the connection is no longer
  // touched after. A false result means stop_watchdog has taken the dog over
  // (it may be calling its destructor right now): the dog is then its, not ours.
  if (unregister_watchdog(t->wd)) free_watchdog(t->wd);
  delete t;
}
