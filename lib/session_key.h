// Session keys that authorize a File daemon to one job on the Storage daemon.
#pragma once

// Size of a key buffer: 32 hex digits and the null.
constexpr int SESSION_KEY_SIZE = 33;

// Writes 32 uppercase hexadecimal digits (128 bits from the cryptographic
// random source) and a null into `key` (SESSION_KEY_SIZE bytes). `seed` and
// `mode` are accepted for the callers' form and do not change the key: the
// key's strength comes from the random source alone. False, with an empty
// `key`, when the random source fails.
bool make_session_key(char* key, const char* seed, int mode);
