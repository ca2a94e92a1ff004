// Session keys from OpenSSL's cryptographic random source.
#include "lib/session_key.h"

#include <openssl/rand.h>

bool make_session_key(char* key, const char* /*seed*/, int /*mode*/) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    key[0] = '\0';
    return false;
  }
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; i++) {
    key[2 * i] = hex[raw[i] >> 4];
    key[2 * i + 1] = hex[raw[i] & 15];
  }
  key[32] = '\0';
  return true;
}
