// Late refusals: a peer that failed its login hears so only after a pause, while the
// worker that refused it is free at once.
#pragma once

#include <cstdint>

struct BSOCK;

// The pause before a failed login is answered.
constexpr int BNET_REFUSAL_DELAY_MS = 5000;

// Refused connections waiting for their answer at once, in the whole process; when a new
// one finds them all taken, the oldest is answered and closed early to make room, so a
// stream of failed logins costs a bounded number of descriptors.
constexpr int BNET_MAX_HELD_REFUSALS = 256;

// Takes the connection's socket out of `bs` and, after delay_ms, sends `reply` on it as
// one message, then the signal `then_signal` when it is not 0, and closes it. One thread
// of the library serves every held connection. `bs` stays the caller's to close; every
// later send on it fails without a report and reaches nobody, so nothing overtakes the
// reply. A connection under TLS cannot be held (its state lives in `bs`): it is answered
// at once. False when the reply could not be queued (it was then answered at once).
bool bnet_refuse_later(BSOCK* bs, const char* reply, int32_t then_signal, int delay_ms);

// Refused connections still waiting for their answer.
int bnet_held_refusals();
