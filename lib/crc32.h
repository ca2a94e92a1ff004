// Block checksum: the CRC-32 of IEEE 802.3, as zlib computes it.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final
// complement) of `len` bytes at `buf`: the value zlib's crc32(0, buf, len)
// returns. Every program that writes or reads volumes must agree on it.
uint32_t bcrc32(const void* buf, size_t len);

// Continues a CRC over `len` more bytes: `crc` is what bcrc32 or one of
// these calls returned for the bytes before (0 for none), as with zlib's
// crc32(crc, buf, len).
uint32_t bcrc32_update(uint32_t crc, const void* buf, size_t len);

// Copies `len` bytes from `src` to `dst` (the two must not overlap) and
// returns bcrc32_update(crc, src, len), reading the source once.
uint32_t bcrc32_copy(uint32_t crc, void* dst, const void* src, size_t len);

// The CRC of bytes A followed by bytes B, from bcrc32 of A, bcrc32 of B and
// the length of B (zlib's crc32_combine).
uint32_t bcrc32_combine(uint32_t crc_a, uint32_t crc_b, size_t len_b);

// The ways the checksum can be computed; every one gives the same values.
enum class CrcPath {
  kPortable,  // libdeflate's CRC-32, on any processor
  kAvx2,      // folding with 256-bit carry-less multiplies (AVX2, VPCLMULQDQ)
  kAvx512,    // folding with 512-bit carry-less multiplies (AVX-512F, VPCLMULQDQ)
};

// Whether this build and this processor can compute the checksum by `path`.
bool bcrc32_path_available(CrcPath path);

// For tests, so that each path is checked on a processor that would pick
// another: makes the calls above use `path` from now on, process-wide.
// Returns false and changes nothing when the path is not available. Without
// this call the widest available path is used.
bool bcrc32_use_path(CrcPath path);
