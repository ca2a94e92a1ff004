// MD5 (RFC 1321) over a plain state struct, and HMAC-MD5 (RFC 2104) on top.
#include "lib/md5.h"

#include <cstring>

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The shifts in kShift run from 4 to 23, so 32 - c stays below 32 and both shifts are defined.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Mixes one 64-byte block into the state. Words are built byte by byte, lowest first, so the
// result does not depend on the host's byte order or on the alignment of blk.
void transform(uint32_t state[4], const uint8_t* blk) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) {
    m[i] = uint32_t(blk[i * 4]) | (uint32_t(blk[i * 4 + 1]) << 8) | (uint32_t(blk[i * 4 + 2]) << 16) |
           (uint32_t(blk[i * 4 + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Unrolled, every round's function, word index and shift are constants.
#pragma GCC unroll 64
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // The mask takes the index modulo 16, so each group of 16 steps uses every word once in
      // another order: here i = 16 gives 81 & 15 = 1 and i = 17 gives 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
    a = t;
  }
  // The result is added to the old state, not stored over it, which chains each block to those
  // before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(MD5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bytes = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
}

void MD5Update(MD5Context* ctx, const void* data, size_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t have = size_t(ctx->bytes % 64);
  // Counted before len is reduced below, and after have was taken from the old total.
  ctx->bytes += len;
  if (have > 0) {
    // Tops up a partly filled block first. With have = 60 and len = 10, take is 4, the block is
    // transformed and the other 6 bytes end up at the start of block.
    size_t take = 64 - have < len ? 64 - have : len;
    std::memcpy(ctx->block + have, in, take);
    in += take;
    len -= take;
    if (have + take < 64) {
      return;
    }
    transform(ctx->state, ctx->block);
  }
  for (; len >= 64; in += 64, len -= 64) {
    transform(ctx->state, in);
  }
  if (len > 0) {
    std::memcpy(ctx->block, in, len);
  }
}

void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH_BYTES], MD5Context* ctx) {
  // Taken before padding, because MD5Update adds the padding to bytes as well.
  uint64_t bits = ctx->bytes * 8;
  static const uint8_t pad[64] = {0x80};
  size_t have = size_t(ctx->bytes % 64);
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With have = 3 it adds 53;
  // with have = 60 the length no longer fits, so it adds 60 and ends in the next block. At least
  // one byte, the 0x80, is always added.
  MD5Update(ctx, pad, have < 56 ? 56 - have : 120 - have);
  uint8_t len_le[8];
  for (int i = 0; i < 8; i++) {
    len_le[i] = uint8_t(bits >> (8 * i));
  }
  MD5Update(ctx, len_le, 8);
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) {
      digest[i * 4 + j] = uint8_t(ctx->state[i] >> (8 * j));
    }
  }
  // Wipes the state, so the context needs MD5Init before it is used again.
  std::memset(ctx, 0, sizeof *ctx);
}

void hmac_md5(const void* data, size_t len, const void* key, size_t keylen,
              uint8_t digest[MD5_DIGEST_LENGTH_BYTES]) {
  uint8_t k[64] = {};
  // A key longer than one block is replaced by its 16-byte digest; in both cases the rest of k
  // stays zero.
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
  // MD5Final cleared ctx, so the outer hash, over opad and the inner digest, has to start from a
  // new init.
  MD5Init(&ctx);
  MD5Update(&ctx, opad, sizeof opad);
  MD5Update(&ctx, inner, sizeof inner);
  MD5Final(digest, &ctx);
  std::memset(k, 0, sizeof k);
  std::memset(ipad, 0, sizeof ipad);
  std::memset(opad, 0, sizeof opad);
}
