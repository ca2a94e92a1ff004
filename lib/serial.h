// Big-endian packing of integers, times and strings into byte buffers (volume and spool fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every writer and reader of volumes and spool files shares this byte order:
// integers are big-endian (network order), a btime is a signed 64-bit count of
// microseconds since the epoch, a float64 is the IEEE 754 double in big-endian
// order, and a string is written with its terminating null.
//
// The serial_* functions write at `p` and advance it; the caller guarantees
// room for the value. The unserial_* functions read at `p` and advance it; the
// caller guarantees the bytes are there (check the length of the header or
// record first). Only strings have an unknown length, so unserial_string takes
// the end of the input and the size of the output.

inline void serial_uint8(uint8_t*& p, uint8_t v) { *p++ = v; }

inline void serial_uint16(uint8_t*& p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
  p += 2;
}

inline void serial_uint32(uint8_t*& p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  p += 4;
}

inline void serial_uint64(uint8_t*& p, uint64_t v) {
  serial_uint32(p, uint32_t(v >> 32));
  serial_uint32(p, uint32_t(v));
}

inline void serial_int8(uint8_t*& p, int8_t v) { serial_uint8(p, uint8_t(v)); }
inline void serial_int16(uint8_t*& p, int16_t v) { serial_uint16(p, uint16_t(v)); }
inline void serial_int32(uint8_t*& p, int32_t v) { serial_uint32(p, uint32_t(v)); }
inline void serial_int64(uint8_t*& p, int64_t v) { serial_uint64(p, uint64_t(v)); }

// A btime is microseconds since the epoch (signed 64-bit).
inline void serial_btime(uint8_t*& p, int64_t v) { serial_int64(p, v); }

inline void serial_float64(uint8_t*& p, double v) {
  uint64_t bits;
  static_assert(sizeof bits == sizeof v, "double must be 64 bits");
  std::memcpy(&bits, &v, sizeof bits);
  serial_uint64(p, bits);
}

// Writes `s` and its terminating null.
inline void serial_string(uint8_t*& p, const char* s) {
  size_t n = std::strlen(s) + 1;
  std::memcpy(p, s, n);
  p += n;
}

// Writes `n` raw bytes.
inline void serial_bytes(uint8_t*& p, const void* src, size_t n) {
  std::memcpy(p, src, n);
  p += n;
}

inline uint8_t unserial_uint8(const uint8_t*& p) { return *p++; }

inline uint16_t unserial_uint16(const uint8_t*& p) {
  uint16_t v = uint16_t((uint16_t(p[0]) << 8) | p[1]);
  p += 2;
  return v;
}

inline uint32_t unserial_uint32(const uint8_t*& p) {
  uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  p += 4;
  return v;
}

inline uint64_t unserial_uint64(const uint8_t*& p) {
  uint64_t hi = unserial_uint32(p);
  return (hi << 32) | unserial_uint32(p);
}

inline int8_t unserial_int8(const uint8_t*& p) { return int8_t(unserial_uint8(p)); }
inline int16_t unserial_int16(const uint8_t*& p) { return int16_t(unserial_uint16(p)); }
inline int32_t unserial_int32(const uint8_t*& p) { return int32_t(unserial_uint32(p)); }
inline int64_t unserial_int64(const uint8_t*& p) { return int64_t(unserial_uint64(p)); }
inline int64_t unserial_btime(const uint8_t*& p) { return unserial_int64(p); }

inline double unserial_float64(const uint8_t*& p) {
  uint64_t bits = unserial_uint64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Reads `n` raw bytes into `dst`.
inline void unserial_bytes(const uint8_t*& p, void* dst, size_t n) {
  std::memcpy(dst, p, n);
  p += n;
}

// Reads a null-terminated string that must end before `end` and fit, with its
// null, into `out` of `outsize` bytes. On failure returns false, leaves `p`
// unchanged and `out` as an empty string (when outsize > 0).
bool unserial_string(const uint8_t*& p, const uint8_t* end, char* out, size_t outsize);
