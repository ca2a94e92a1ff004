// Block checksum through libdeflate, whose CRC-32 uses the carry-less
// multiply instructions where the processor has them (several times zlib's
// speed); the values are the same as zlib's crc32.
#include "lib/crc32.h"

#include <libdeflate.h>

uint32_t bcrc32(const void* buf, size_t len) {
  return libdeflate_crc32(0, buf, len);
}
