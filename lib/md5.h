// MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

// A plain, copyable digest state: copying it (even with memcpy, as resource
// records are copied) forks the digest, so a copy can be finished while the
// original goes on.
struct MD5Context {
  uint32_t state[4];  // A, B, C, D
  uint64_t bytes;     // message length so far, in bytes
  uint8_t block[64];  // pending input, bytes % 64 of them
};

constexpr int MD5_DIGEST_LENGTH_BYTES = 16;

// Starts a digest.
void MD5Init(MD5Context* ctx);

// Adds `len` bytes at `data` to the digest.
void MD5Update(MD5Context* ctx, const void* data, size_t len);

// Finishes the digest into `digest` (16 bytes). The context is wiped and must
// be started again with MD5Init before reuse.
void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH_BYTES], MD5Context* ctx);

// HMAC-MD5 of `len` bytes at `data` under the key of `keylen` bytes at `key`,
// written to `digest` (16 bytes). Keys longer than 64 bytes are first digested.
void hmac_md5(const void* data, size_t len, const void* key, size_t keylen,
              uint8_t digest[MD5_DIGEST_LENGTH_BYTES]);
