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
