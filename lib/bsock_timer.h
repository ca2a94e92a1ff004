// Connection timers: a time limit after which a blocked read or write on a connection fails.
#pragma once

#include <cstdint>

struct BSOCK;
struct btimer_t;

// Arms a timer: after wait_secs seconds the connection is marked timed out and shut down
// (bnet_interrupt), so a blocked read or write returns an error. Starts the watchdog if
// it is not running. Returns the timer, or null when it cannot be armed (reported).
// The connection must outlive the timer: stop it before bnet_close.
btimer_t* start_bsock_timer(BSOCK* bsock, uint32_t wait_secs);

// Disarms and frees a timer (fired or not). After it returns the timer no longer touches
// the connection. Null is allowed.
void stop_bsock_timer(btimer_t* timer);
