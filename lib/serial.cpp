// Big-endian packing of strings; the integer forms are inline in serial.h.
#include "lib/serial.h"

bool unserial_string_at(const uint8_t* p, const uint8_t* end, char* out, size_t outsize, size_t* used) {
  if (outsize > 0) {
    out[0] = '\0';
  }
  if (p >= end) {
    return false;
  }
  const void* nul = std::memchr(p, '\0', size_t(end - p));
  if (nul == nullptr) {
    return false;
  }
  size_t n = size_t(static_cast<const uint8_t*>(nul) - p) + 1;
  if (n > outsize) {
    return false;
  }
  std::memcpy(out, p, n);
  *used = n;
  return true;
}
