// Block checksum: the CRC-32 of IEEE 802.3, as zlib computes it.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final
// complement) of `len` bytes at `buf`: the value zlib's crc32(0, buf, len)
// returns. Every program that writes or reads volumes must agree on it.
uint32_t bcrc32(const void* buf, size_t len);
