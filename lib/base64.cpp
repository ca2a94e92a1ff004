// Base64 encoder and strict decoder (RFC 4648).
#include "lib/base64.h"

#include <cstring>

// Converts between bytes and Base64 text in both directions, with every digit taken from one
// shared table and its inverse function. The encoder sizes its output first and writes nothing but
// an empty text if it won't fit; the decoder strips padding and checks lengths before it turns
// digits into bytes.
const char base64_digits[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Without padding, one leftover byte takes two digits and two take three: 16 bytes give 22
// characters, or 24 padded.
size_t base64_encoded_length(size_t binlen, bool pad) {
  if (pad) {
    return (binlen + 2) / 3 * 4;
  }
  return binlen / 3 * 4 + (binlen % 3 == 0 ? 0 : binlen % 3 + 1);
}

int bin_to_base64(char* buf, size_t buflen, const void* bin, size_t binlen, bool pad) {
  size_t need = base64_encoded_length(binlen, pad);
  if (need + 1 > buflen) {
    if (buflen > 0) {
      buf[0] = '\0';
    }
    return -1;
  }
  const uint8_t* in = static_cast<const uint8_t*>(bin);
  char* out = buf;
  size_t i = 0;
  for (; i + 3 <= binlen; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *out++ = base64_digits[v >> 18];
    *out++ = base64_digits[(v >> 12) & 63];
    *out++ = base64_digits[(v >> 6) & 63];
    *out++ = base64_digits[v & 63];
  }
  size_t rest = binlen - i;
  if (rest > 0) {
    // The missing bytes count as zero, so the unused low bits of the last digit are zero, as
    // base64_to_bin demands. The single byte 0x4D gives digits 19 and 16, "TQ", then "==" when
    // padded.
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) {
      v |= uint32_t(in[i + 1]) << 8;
    }
    *out++ = base64_digits[v >> 18];
    *out++ = base64_digits[(v >> 12) & 63];
    if (rest == 2) {
      *out++ = base64_digits[(v >> 6) & 63];
    }
    if (pad) {
      *out++ = '=';
      if (rest == 1) {
        *out++ = '=';
      }
    }
  }
  *out = '\0';
  return int(out - buf);
}

int base64_to_bin(uint8_t* dest, size_t destlen, const char* src, size_t srclen) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t n = srclen;
  // Padding, when present, makes the text a whole number of quads and stands
  // only at the end.
  size_t padding = 0;
  // At most two "=" are stripped; a third stays among the digits and fails the lookup below.
  while (n > 0 && s[n - 1] == '=' && padding < 2) {
    n--;
    padding++;
  }
  if (padding > 0 && (srclen % 4 != 0)) {
    return -1;
  }
  // One leftover digit holds only 6 bits, too few for a byte.
  if (n % 4 == 1) {
    return -1;
  }
  if (padding > 0 && (4 - n % 4) % 4 != padding) {
    return -1;
  }
  size_t out_len = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
  if (out_len > destlen) {
    return -1;
  }
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int d = base64_digit_value(s[i]);
    if (d < 0) {
      // Bytes decoded before the bad digit are already in dest, so its content means nothing after
      // -1.
      return -1;
    }
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      dest[o++] = uint8_t(acc >> bits);
      // Keeps just the bits not yet written, at most 6, so acc can't overflow and ends as the
      // unused bits. "TR" yields 0x4D and leaves 1, hence the refusal below.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {
    return -1;  // unused low bits of the last digit must be zero
  }
  return int(o);
}
