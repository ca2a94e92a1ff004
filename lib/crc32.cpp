// Block checksum: CRC-32 folded with 256-bit carry-less multiplies where the
// processor has them (x86-64 with VPCLMULQDQ and AVX2), else libdeflate's
// CRC-32; both give the values of zlib's crc32.
#include "lib/crc32.h"

#include <libdeflate.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define WYVORN_CRC_FOLD 1
#endif

#ifdef WYVORN_CRC_FOLD
namespace {

// Folding works on the message as a polynomial over GF(2) in the bit order
// of the reflected CRC: the lowest bit of the first byte is the highest
// power. A 128-bit piece X followed by D more message bits is replaced by a
// 128-bit value congruent to X * x^D modulo the CRC polynomial, which is
// then added (xor) to the piece D bits later. The low 64 bits of X hold its
// x^127..x^64 terms and are multiplied by x^(D+63) mod P, the high 64 bits
// by x^(D-1) mod P (one less than the power wanted, since a carry-less
// multiply of two reflected values comes out multiplied by x).
constexpr uint64_t kPoly = 0x104C11DB7ull;  // x^32 + ... + 1, normal bit order

constexpr uint64_t x_pow_mod(uint32_t n) {
  uint64_t r = 1;
  for (uint32_t i = 0; i < n; i++) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kPoly;
  }
  return r;
}

// A remainder of degree below 32 as the reflected 64-bit multiplier.
constexpr uint64_t reflect64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; i++) {
    if (v & (1ull << i)) r |= 1ull << (63 - i);
  }
  return r;
}

struct FoldConstants {
  uint64_t lo;  // for the low 64 bits of a piece
  uint64_t hi;  // for the high 64 bits
};

constexpr FoldConstants fold_by_bytes(uint32_t bytes) {
  return {reflect64(x_pow_mod(bytes * 8 + 63)), reflect64(x_pow_mod(bytes * 8 - 1))};
}

constexpr FoldConstants kFold256 = fold_by_bytes(256);  // across the 8 accumulators
constexpr FoldConstants kFold32 = fold_by_bytes(32);    // to the next 32 bytes
constexpr FoldConstants kFold16 = fold_by_bytes(16);    // to the next 16 bytes

// Below this length the fixed cost of the wide loop does not pay.
constexpr size_t kWideMinimum = 512;

__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i fold256(__m256i v, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(v, k, 0x00), _mm256_clmulepi64_epi128(v, k, 0x11));
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i constants256(const FoldConstants& c) {
  return _mm256_set_epi64x((long long)c.hi, (long long)c.lo, (long long)c.hi, (long long)c.lo);
}

// The CRC of `len` (>= kWideMinimum) bytes continuing from `crc`, as
// libdeflate_crc32(crc, buf, len) returns it.
__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint32_t crc32_wide(uint32_t crc, const uint8_t* p,
                                                                      size_t len) {
  // The CRC register so far enters as an xor into the first four bytes.
  const __m256i seed = _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, (int)~crc);
  __m256i a[8];
  for (int i = 0; i < 8; i++) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
  a[0] = _mm256_xor_si256(a[0], seed);
  p += 256;
  len -= 256;

  const __m256i k256 = constants256(kFold256);
  while (len >= 256) {
    for (int i = 0; i < 8; i++) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      a[i] = _mm256_xor_si256(fold256(a[i], k256), d);
    }
    p += 256;
    len -= 256;
  }

  // The accumulators into one, each 32 bytes before the next.
  const __m256i k32 = constants256(kFold32);
  __m256i acc = a[0];
  for (int i = 1; i < 8; i++) acc = _mm256_xor_si256(fold256(acc, k32), a[i]);
  while (len >= 32) {
    acc = _mm256_xor_si256(fold256(acc, k32), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    p += 32;
    len -= 32;
  }

  // The two 128-bit halves into one, then a last 16 bytes if there are.
  const __m128i k16 = _mm_set_epi64x((long long)kFold16.hi, (long long)kFold16.lo);
  __m128i x = _mm256_castsi256_si128(acc);
  __m128i y = _mm256_extracti128_si256(acc, 1);
  x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k16, 0x00), _mm_clmulepi64_si128(x, k16, 0x11)), y);
  if (len >= 16) {
    y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k16, 0x00), _mm_clmulepi64_si128(x, k16, 0x11)), y);
    p += 16;
    len -= 16;
  }

  // The 16 folded bytes stand for everything before them: their CRC from a
  // zero register is the CRC so far; the last bytes continue it.
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  uint32_t c = libdeflate_crc32(0xFFFFFFFFu, rest, sizeof(rest));
  return len ? libdeflate_crc32(c, p, len) : c;
}

bool have_wide_clmul() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                           __builtin_cpu_supports("vpclmulqdq");
  return have;
}

}  // namespace
#endif

uint32_t bcrc32(const void* buf, size_t len) {
#ifdef WYVORN_CRC_FOLD
  if (len >= kWideMinimum && have_wide_clmul()) return crc32_wide(0, static_cast<const uint8_t*>(buf), len);
#endif
  return libdeflate_crc32(0, buf, len);
}
