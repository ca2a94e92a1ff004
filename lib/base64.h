// Base64 of binary values, RFC 4648 alphabet, with or without "=" padding.
#pragma once

#include <cstddef>
#include <cstdint>

// Peers fix the use: digests and the FileSet digest travel without padding,
// the CRAM-MD5 response with padding.

// The 64 digits in value order, "A-Za-z0-9+/" (A = 0); the LStat text uses
// them too.
extern const char base64_digits[65];

// Value 0..63 of a digit, -1 for any other character.
int base64_digit_value(int c);

// Number of characters (without the terminating null) that `binlen` bytes
// encode to.
size_t base64_encoded_length(size_t binlen, bool pad);

// Writes the Base64 text of `binlen` bytes at `bin` into `buf` of `buflen`
// bytes, null-terminated, "=" padded when `pad`. Returns the text length, or
// -1 (and an empty `buf` when buflen > 0) when the text and its null do not fit.
int bin_to_base64(char* buf, size_t buflen, const void* bin, size_t binlen, bool pad);

// Decodes `srclen` characters of Base64 at `src` (padded or not) into `dest`
// of `destlen` bytes. Returns the byte count, or -1 for text that is not
// canonical Base64 (a character outside the alphabet, misplaced or wrong
// padding, an impossible length, non-zero unused bits) or does not fit.
int base64_to_bin(uint8_t* dest, size_t destlen, const char* src, size_t srclen);
