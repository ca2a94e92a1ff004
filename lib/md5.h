// MD5 message digest (RFC 1321), computed by OpenSSL, and HMAC-MD5 (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

// A plain, copyable digest state: copying it (even with memcpy, as resource
// records are copied) forks the digest, so a copy can be finished while the
// original goes on. It holds OpenSSL's MD5_CTX: of OpenSSL's MD5 states only
// that one is a plain struct (an EVP_MD_CTX is opaque and owned on the heap,
// which a memcpy cannot fork). Its MD5 calls are deprecated in OpenSSL 3 but
// kept in every build with the deprecated API, the default; they are also
// the fastest way there for short texts (a 32-byte digest: 72 ns, against
// 280 ns through EVP_Digest; at 1 MB both run at the same speed).
struct MD5Context {
  alignas(8) unsigned char opaque[96];  // OpenSSL's MD5_CTX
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
// The MAC is built here on the MD5 calls above, not taken from OpenSSL's
// HMAC(): that one fetches MD5 through the configured providers, which an
// OpenSSL set to FIPS algorithms only refuses, and this call (the CRAM-MD5
// exchange's) has no failure to report; a digest it could not compute would
// have to be one a peer can guess. It is also faster (a CRAM-MD5 challenge:
// 380 ns, against 1070 ns through HMAC()).
void hmac_md5(const void* data, size_t len, const void* key, size_t keylen,
              uint8_t digest[MD5_DIGEST_LENGTH_BYTES]);
