// Block checksum: CRC-32 folded with 512-bit carry-less multiplies where the
// processor has them (x86-64 with VPCLMULQDQ and AVX-512), with 256-bit ones
// where it has VPCLMULQDQ and AVX2, else libdeflate's CRC-32 (a test may
// pick any of them the processor can run); all give the values of zlib's
// crc32. The folding loop can copy
// what it reads, so that packing a block and checksumming it read the data
// once.
#include "lib/crc32.h"

#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cstring>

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

constexpr FoldConstants kFold512 = fold_by_bytes(512);  // across the 8 accumulators of 64 bytes
constexpr FoldConstants kFold256 = fold_by_bytes(256);  // across the 8 accumulators of 32 bytes
constexpr FoldConstants kFold64 = fold_by_bytes(64);    // to the next 64 bytes
constexpr FoldConstants kFold32 = fold_by_bytes(32);    // to the next 32 bytes
constexpr FoldConstants kFold16 = fold_by_bytes(16);    // to the next 16 bytes

// Below this length the fixed cost of the wide loop does not pay.
constexpr size_t kWideMinimum = 512;

__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i fold256(__m256i v, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(v, k, 0x00), _mm256_clmulepi64_epi128(v, k, 0x11));
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m128i fold128(__m128i v, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i constants256(const FoldConstants& c) {
  return _mm256_set_epi64x((long long)c.hi, (long long)c.lo, (long long)c.hi, (long long)c.lo);
}

// Loads 32 bytes at p + off, storing them at d + off too when copying.
template <bool kCopy>
__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i take32(const uint8_t* p, uint8_t* d,
                                                                        size_t off) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + off));
  if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + off), v);
  return v;
}

// The CRC of what `acc` stands for followed by the `len` (< 256) bytes at
// `p`, copied to `d` too with kCopy.
template <bool kCopy>
__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint32_t crc32_tail(__m256i acc, uint8_t* d, const uint8_t* p,
                                                                      size_t len) {
  const __m256i k32 = constants256(kFold32);
  while (len >= 32) {
    acc = _mm256_xor_si256(fold256(acc, k32), take32<kCopy>(p, d, 0));
    p += 32;
    d += kCopy ? 32 : 0;
    len -= 32;
  }

  // The two 128-bit halves into one, then a last 16 bytes if there are.
  const __m128i k16 = _mm_set_epi64x((long long)kFold16.hi, (long long)kFold16.lo);
  __m128i x = _mm256_castsi256_si128(acc);
  __m128i y = _mm256_extracti128_si256(acc, 1);
  x = _mm_xor_si128(fold128(x, k16), y);
  if (len >= 16) {
    y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(d), y);
    x = _mm_xor_si128(fold128(x, k16), y);
    p += 16;
    d += kCopy ? 16 : 0;
    len -= 16;
  }
  if (kCopy && len) memcpy(d, p, len);

  // The 16 folded bytes stand for everything before them: their CRC from a
  // zero register is the CRC so far; the last bytes continue it.
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  uint32_t c = libdeflate_crc32(0xFFFFFFFFu, rest, sizeof(rest));
  return len ? libdeflate_crc32(c, p, len) : c;
}

// The CRC of `len` (>= kWideMinimum) bytes at `p` continuing from `crc`, as
// libdeflate_crc32(crc, p, len) returns it; with kCopy the bytes are also
// copied to `d`.
template <bool kCopy>
__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint32_t crc32_wide(uint32_t crc, uint8_t* d,
                                                                      const uint8_t* p, size_t len) {
  // The CRC register so far enters as an xor into the first four bytes.
  const __m256i seed = _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, (int)~crc);
  __m256i a[8];
  for (int i = 0; i < 8; i++) a[i] = take32<kCopy>(p, d, 32 * i);
  a[0] = _mm256_xor_si256(a[0], seed);
  p += 256;
  d += kCopy ? 256 : 0;
  len -= 256;

  const __m256i k256 = constants256(kFold256);
  while (len >= 256) {
    for (int i = 0; i < 8; i++) a[i] = _mm256_xor_si256(fold256(a[i], k256), take32<kCopy>(p, d, 32 * i));
    p += 256;
    d += kCopy ? 256 : 0;
    len -= 256;
  }

  // The accumulators into one, each 32 bytes before the next.
  const __m256i k32 = constants256(kFold32);
  __m256i acc = a[0];
  for (int i = 1; i < 8; i++) acc = _mm256_xor_si256(fold256(acc, k32), a[i]);
  return crc32_tail<kCopy>(acc, d, p, len);
}

#define WYVORN_ZMM_TARGET __attribute__((target("avx512f,avx2,pclmul,vpclmulqdq")))

WYVORN_ZMM_TARGET inline __m512i fold512(__m512i v, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(v, k, 0x00), _mm512_clmulepi64_epi128(v, k, 0x11));
}

WYVORN_ZMM_TARGET inline __m512i constants512(const FoldConstants& c) {
  return _mm512_set_epi64((long long)c.hi, (long long)c.lo, (long long)c.hi, (long long)c.lo, (long long)c.hi,
                          (long long)c.lo, (long long)c.hi, (long long)c.lo);
}

template <bool kCopy>
WYVORN_ZMM_TARGET inline __m512i take64(const uint8_t* p, uint8_t* d, size_t off) {
  __m512i v = _mm512_loadu_si512(p + off);
  if constexpr (kCopy) _mm512_storeu_si512(d + off, v);
  return v;
}

// crc32_wide with 64-byte pieces, for the same `len` (>= kWideMinimum): twice
// the bytes for each multiply.
template <bool kCopy>
WYVORN_ZMM_TARGET uint32_t crc32_zmm(uint32_t crc, uint8_t* d, const uint8_t* p, size_t len) {
  const __m512i seed = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (int)~crc);
  __m512i a[8];
  for (int i = 0; i < 8; i++) a[i] = take64<kCopy>(p, d, 64 * i);
  a[0] = _mm512_xor_si512(a[0], seed);
  p += 512;
  d += kCopy ? 512 : 0;
  len -= 512;

  const __m512i k512 = constants512(kFold512);
  while (len >= 512) {
    for (int i = 0; i < 8; i++) a[i] = _mm512_xor_si512(fold512(a[i], k512), take64<kCopy>(p, d, 64 * i));
    p += 512;
    d += kCopy ? 512 : 0;
    len -= 512;
  }

  const __m512i k64 = constants512(kFold64);
  __m512i acc = a[0];
  for (int i = 1; i < 8; i++) acc = _mm512_xor_si512(fold512(acc, k64), a[i]);
  while (len >= 64) {
    acc = _mm512_xor_si512(fold512(acc, k64), take64<kCopy>(p, d, 0));
    p += 64;
    d += kCopy ? 64 : 0;
    len -= 64;
  }
  // The low half comes 32 bytes before the high one.
  __m256i lo = _mm512_castsi512_si256(acc), hi = _mm512_extracti64x4_epi64(acc, 1);
  return crc32_tail<kCopy>(_mm256_xor_si256(fold256(lo, constants256(kFold32)), hi), d, p, len);
}

bool ask_processor() {
  // Initialized here in case a checksum is asked for before the compiler's
  // run-time support has looked at the processor.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("vpclmulqdq");
}

bool have_wide_clmul() {
  static const bool have = ask_processor();
  return have;
}

bool have_zmm_clmul() {
  static const bool have = have_wide_clmul() && __builtin_cpu_supports("avx512f");
  return have;
}

}  // namespace
#endif

namespace {

bool path_available(CrcPath path) {
  switch (path) {
    case CrcPath::kPortable: return true;
#ifdef WYVORN_CRC_FOLD
    case CrcPath::kAvx2: return have_wide_clmul();
    case CrcPath::kAvx512: return have_zmm_clmul();
#else
    case CrcPath::kAvx2:
    case CrcPath::kAvx512: return false;
#endif
  }
  return false;
}

CrcPath widest_path() {
  for (CrcPath path : {CrcPath::kAvx512, CrcPath::kAvx2}) {
    if (path_available(path)) return path;
  }
  return CrcPath::kPortable;
}

// The path every call takes; chosen once from the processor unless a test
// sets it.
std::atomic<CrcPath>& chosen_path() {
  static std::atomic<CrcPath> path{widest_path()};
  return path;
}

// A large memcpy becomes a string move, which on some processors runs many
// times slower when the destination sits just above the source modulo the
// 4 KB page. Such a copy goes in pieces below the string-move size instead;
// the bytes are the same either way.
constexpr uintptr_t COPY_PAGE_MASK = 4095;
constexpr uintptr_t SLOW_DISTANCE = 64;
constexpr size_t COPY_PIECE = 2048;

void copy_bytes(char* dst, const char* src, size_t len) {
  uintptr_t distance = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & COPY_PAGE_MASK;
  if (distance != 0 && distance < SLOW_DISTANCE) {
    while (len > COPY_PIECE) {
      memcpy(dst, src, COPY_PIECE);
      dst += COPY_PIECE;
      src += COPY_PIECE;
      len -= COPY_PIECE;
    }
  }
  memcpy(dst, src, len);
}

}  // namespace

uint32_t bcrc32(const void* buf, size_t len) { return bcrc32_update(0, buf, len); }

bool bcrc32_path_available(CrcPath path) { return path_available(path); }

bool bcrc32_use_path(CrcPath path) {
  if (!path_available(path)) return false;
  chosen_path().store(path, std::memory_order_relaxed);
  return true;
}

uint32_t bcrc32_update(uint32_t crc, const void* buf, size_t len) {
#ifdef WYVORN_CRC_FOLD
  if (len >= kWideMinimum) {
    switch (chosen_path().load(std::memory_order_relaxed)) {
      case CrcPath::kAvx512: return crc32_zmm<false>(crc, nullptr, static_cast<const uint8_t*>(buf), len);
      case CrcPath::kAvx2: return crc32_wide<false>(crc, nullptr, static_cast<const uint8_t*>(buf), len);
      case CrcPath::kPortable: break;
    }
  }
#endif
  return libdeflate_crc32(crc, buf, len);
}

uint32_t bcrc32_copy(uint32_t crc, void* dst, const void* src, size_t len) {
#ifdef WYVORN_CRC_FOLD
  if (len >= kWideMinimum) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    switch (chosen_path().load(std::memory_order_relaxed)) {
      case CrcPath::kAvx512: return crc32_zmm<true>(crc, d, s, len);
      case CrcPath::kAvx2: return crc32_wide<true>(crc, d, s, len);
      case CrcPath::kPortable: break;
    }
  }
#endif
  copy_bytes(static_cast<char*>(dst), static_cast<const char*>(src), len);
  return libdeflate_crc32(crc, dst, len);
}

uint32_t bcrc32_combine(uint32_t crc_a, uint32_t crc_b, size_t len_b) {
  // Blocks mostly end at the same length: the operator for it is kept.
  thread_local size_t last_len = 0;
  thread_local uLong last_op = crc32_combine_gen(0);
  if (len_b != last_len) {
    last_op = crc32_combine_gen((z_off_t)len_b);
    last_len = len_b;
  }
  return (uint32_t)crc32_combine_op(crc_a, crc_b, last_op);
}
