// MD5 through OpenSSL's MD5_CTX calls, and HMAC-MD5 (RFC 2104) on top of them.
#include "lib/md5.h"

// The MD5_CTX calls are the deprecated low-level API, chosen on purpose
// (lib/md5.h says why).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/crypto.h>
#include <openssl/md5.h>

#include <cstring>

namespace {

// The digest state is built inside the opaque bytes, so the build must stop if OpenSSL's struct
// outgrows them or needs stricter alignment; otherwise the cast in md5_ctx would lead to writes
// past the buffer.
static_assert(sizeof(MD5_CTX) <= sizeof(MD5Context::opaque), "MD5Context too small for MD5_CTX");
static_assert(alignof(MD5_CTX) <= alignof(MD5Context), "MD5Context less aligned than MD5_CTX");

MD5_CTX* md5_ctx(MD5Context* ctx) { return reinterpret_cast<MD5_CTX*>(ctx->opaque); }

}  // namespace

void MD5Init(MD5Context* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  MD5_Init(md5_ctx(ctx));
}

void MD5Update(MD5Context* ctx, const void* data, size_t len) { MD5_Update(md5_ctx(ctx), data, len); }

void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH_BYTES], MD5Context* ctx) {
  MD5_Final(digest, md5_ctx(ctx));
  // A plain memset of a context that is not read again could be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(ctx, sizeof *ctx);
}

void hmac_md5(const void* data, size_t len, const void* key, size_t keylen,
              uint8_t digest[MD5_DIGEST_LENGTH_BYTES]) {
  // The zero fill pads short keys to MD5's 64-byte block: a 20-byte key leaves k[20] to k[63]
  // zero, and an 80-byte key becomes 16 digest bytes and 48 zeros. With keylen 0, key is never
  // read.
  uint8_t k[64] = {};
  if (keylen > 64) {
    MD5Context kc;
    MD5Init(&kc);
    MD5Update(&kc, key, keylen);
    MD5Final(k, &kc);
  } else if (keylen > 0) {
    std::memcpy(k, key, keylen);
  }
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; i++) {
    ipad[i] = uint8_t(k[i] ^ 0x36);
    opad[i] = uint8_t(k[i] ^ 0x5c);
  }
  uint8_t inner[MD5_DIGEST_LENGTH_BYTES];
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, ipad, sizeof ipad);
  MD5Update(&ctx, data, len);
  MD5Final(inner, &ctx);
  // MD5Final wiped the context, so the outer pass, MD5(opad, inner), needs a fresh start.
  MD5Init(&ctx);
  MD5Update(&ctx, opad, sizeof opad);
  MD5Update(&ctx, inner, sizeof inner);
  // Key and data have been fully read by now, so digest may overlap either.
  MD5Final(digest, &ctx);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  OPENSSL_cleanse(inner, sizeof inner);
}
