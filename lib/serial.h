// Big-endian packing of integers, times and strings into byte buffers (volume and spool fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Every writer and reader of volumes and spool files shares this byte order:
// integers are big-endian (network order), a btime is a signed 64-bit count of
// microseconds since the epoch, a float64 is the IEEE 754 double in big-endian
// order, and a string is written with its terminating null.
//
// The serial_* functions write at *p and advance it; the caller guarantees
// room for the value. The unserial_* functions read at *p (a pointer to
// uint8_t or const uint8_t) and advance it; the caller guarantees the bytes
// are there (check the length of the header or record first). Only strings
// have an unknown length, so unserial_string takes the end of the input and
// the size of the output.

inline void serial_uint8(uint8_t** p, uint8_t v) { *(*p)++ = v; }

inline void serial_uint16(uint8_t** p, uint16_t v) {
  (*p)[0] = uint8_t(v >> 8);
  (*p)[1] = uint8_t(v);
  *p += 2;
}

inline void serial_uint32(uint8_t** p, uint32_t v) {
  (*p)[0] = uint8_t(v >> 24);
  (*p)[1] = uint8_t(v >> 16);
  (*p)[2] = uint8_t(v >> 8);
  (*p)[3] = uint8_t(v);
  *p += 4;
}

inline void serial_uint64(uint8_t** p, uint64_t v) {
  serial_uint32(p, uint32_t(v >> 32));
  serial_uint32(p, uint32_t(v));
}

inline void serial_int8(uint8_t** p, int8_t v) { serial_uint8(p, uint8_t(v)); }
inline void serial_int16(uint8_t** p, int16_t v) { serial_uint16(p, uint16_t(v)); }
inline void serial_int32(uint8_t** p, int32_t v) { serial_uint32(p, uint32_t(v)); }
inline void serial_int64(uint8_t** p, int64_t v) { serial_uint64(p, uint64_t(v)); }

// A btime is microseconds since the epoch (signed 64-bit).
inline void serial_btime(uint8_t** p, int64_t v) { serial_int64(p, v); }

inline void serial_float64(uint8_t** p, double v) {
  uint64_t bits;
  static_assert(sizeof bits == sizeof v, "double must be 64 bits");
  std::memcpy(&bits, &v, sizeof bits);
  serial_uint64(p, bits);
}

// Writes `s` and its terminating null.
inline void serial_string(uint8_t** p, const char* s) {
  size_t n = std::strlen(s) + 1;
  std::memcpy(*p, s, n);
  *p += n;
}

// Writes `n` raw bytes.
inline void serial_bytes(uint8_t** p, const void* src, size_t n) {
  std::memcpy(*p, src, n);
  *p += n;
}

// Readers accept a cursor into a writable or a read-only buffer.
template <class B>
concept SerialByte = std::is_same_v<std::remove_const_t<B>, uint8_t>;

template <SerialByte B>
inline uint8_t unserial_uint8(B** p) {
  return *(*p)++;
}

template <SerialByte B>
inline uint16_t unserial_uint16(B** p) {
  const uint8_t* b = *p;
  *p += 2;
  return uint16_t((uint16_t(b[0]) << 8) | b[1]);
}

template <SerialByte B>
inline uint32_t unserial_uint32(B** p) {
  const uint8_t* b = *p;
  *p += 4;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

template <SerialByte B>
inline uint64_t unserial_uint64(B** p) {
  uint64_t hi = unserial_uint32(p);
  return (hi << 32) | unserial_uint32(p);
}

template <SerialByte B>
inline int8_t unserial_int8(B** p) {
  return int8_t(unserial_uint8(p));
}
template <SerialByte B>
inline int16_t unserial_int16(B** p) {
  return int16_t(unserial_uint16(p));
}
template <SerialByte B>
inline int32_t unserial_int32(B** p) {
  return int32_t(unserial_uint32(p));
}
template <SerialByte B>
inline int64_t unserial_int64(B** p) {
  return int64_t(unserial_uint64(p));
}
template <SerialByte B>
inline int64_t unserial_btime(B** p) {
  return unserial_int64(p);
}

template <SerialByte B>
inline double unserial_float64(B** p) {
  uint64_t bits = unserial_uint64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Reads `n` raw bytes into `dst`.
template <SerialByte B>
inline void unserial_bytes(B** p, void* dst, size_t n) {
  std::memcpy(dst, *p, n);
  *p += n;
}

// Reads a null-terminated string that must end before `end` and fit, with its
// null, into `out` of `outsize` bytes. On failure returns false, leaves *p
// unchanged and `out` an empty string (when outsize > 0).
bool unserial_string_at(const uint8_t* p, const uint8_t* end, char* out, size_t outsize, size_t* used);

template <SerialByte B>
inline bool unserial_string(B** p, const uint8_t* end, char* out, size_t outsize) {
  size_t used;
  if (!unserial_string_at(*p, end, out, outsize, &used)) {
    return false;
  }
  *p += used;
  return true;
}
