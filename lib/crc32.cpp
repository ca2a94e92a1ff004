// Block checksum through zlib, which has the fastest portable CRC-32 on hand.
#include "lib/crc32.h"

#include <zlib.h>

uint32_t bcrc32(const void* buf, size_t len) {
  return uint32_t(crc32_z(0L, static_cast<const Bytef*>(buf), len));
}
