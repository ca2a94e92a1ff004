// Known vectors for CRC-32, MD5, HMAC-MD5 and Base64, and the CRAM-MD5
// response that peers compute from them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "lib/crc32.h"
#include "lib/md5.h"

namespace {

// Renders each byte as two lowercase digits, high nibble first, so 0x0b becomes "0b" and a 16-byte
// digest becomes 32 characters. Lowercase matters: the expected digests are compared as plain
// text.
std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// One-shot digest of the whole text, used as the reference that the chunked and forked digests
// below are compared with.
std::string md5_hex(const std::string& text) {
  MD5Context ctx;
  uint8_t d[16];
  MD5Init(&ctx);
  MD5Update(&ctx, text.data(), text.size());
  MD5Final(d, &ctx);
  return hex(d, 16);
}

TEST(Crc32, KnownVectorsAndZlibAgreement) {
  struct Case {
    const char* text;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bcrc32(c.text, strlen(c.text)), c.crc) << c.text;
  }
  std::vector<uint8_t> buf(1 << 20);
  // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (auto& b : buf) {
    b = uint8_t(rng());
  }
  // Odd offsets start the checksum on unaligned addresses. The largest pair stays in bounds: 4099
  // + (1048576 - 4100) = 1048575, one byte short of the buffer's end.
  for (size_t off : {size_t(0), size_t(1), size_t(3), size_t(4099)}) {
    for (size_t len : {size_t(1), size_t(63), size_t(64512), buf.size() - 4100}) {
      EXPECT_EQ(bcrc32(buf.data() + off, len), uint32_t(crc32(0L, buf.data() + off, uInt(len))))
          << off << " " << len;
    }
  }
}

TEST(Md5, Rfc1321VectorsAndChunking) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(md5_hex(c.text), c.digest) << c.text;
  }
  // Lengths around the 56- and 64-byte padding edges, fed in uneven chunks.
  for (size_t len : {55, 56, 63, 64, 65, 119, 120, 1000}) {
    std::string text(len, 'x');
    for (size_t i = 0; i < len; i++) {
      text[i] = char('a' + i % 26);
    }
    MD5Context ctx;
    uint8_t d[16];
    MD5Init(&ctx);
    // The step runs 1, 2, ... 7 and then 1 again; i advances by the old step before the step
    // changes. For 55 bytes the last round starts at 49 with step 7, and the min cuts it to the 6
    // bytes left.
    for (size_t i = 0, step = 1; i < len; i += step, step = step % 7 + 1) {
      MD5Update(&ctx, text.data() + i, std::min(step, len - i));
    }
    MD5Final(d, &ctx);
    EXPECT_EQ(hex(d, 16), md5_hex(text)) << len;
  }
}

TEST(Md5, ACopiedContextForksTheDigest) {
  MD5Context a, b;
  uint8_t da[16], db[16];
  MD5Init(&a);
  MD5Update(&a, "mess", 4);
  // The copy is taken with four bytes already fed in. It works only while the context is plain
  // data: with a pointer to shared state inside, finishing one digest would disturb the other.
  memcpy(&b, &a, sizeof a);
  MD5Update(&a, "age digest", 10);
  MD5Final(da, &a);
  MD5Final(db, &b);
  EXPECT_EQ(hex(da, 16), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(hex(db, 16), md5_hex("mess"));
}

TEST(HmacMd5, Rfc2202Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
  };
  for (const Case& c : cases) {
    uint8_t d[16];
    hmac_md5(c.data.data(), c.data.size(), c.key.data(), c.key.size(), d);
    EXPECT_EQ(hex(d, 16), c.digest) << c.data;
  }
}

TEST(HmacMd5, EmptyKeyAndLongKeyGiveTheStandardMac) {
  uint8_t d[16];
  hmac_md5("", 0, "", 0, d);
  EXPECT_EQ(hex(d, 16), "74e6f7298a9c2d168935f58c001bad88");
  // A null key of length zero must give the same MAC as an empty one.
  hmac_md5("", 0, nullptr, 0, d);
  EXPECT_EQ(hex(d, 16), "74e6f7298a9c2d168935f58c001bad88");
  // A key over the 64-byte block counts as its digest.
  std::string key(100, 'k');
  uint8_t long_mac[16], short_mac[16];
  hmac_md5("text", 4, key.data(), key.size(), long_mac);
  MD5Context kc;
  uint8_t kd[16];
  MD5Init(&kc);
  MD5Update(&kc, key.data(), key.size());
  MD5Final(kd, &kc);
  // The equivalent key is the 16 raw digest bytes, not their hex text.
  hmac_md5("text", 4, kd, sizeof kd, short_mac);
  EXPECT_EQ(hex(long_mac, 16), hex(short_mac, 16));
}

// The CRAM-MD5 exchange must give the peer's answer even where OpenSSL is set
// to offer FIPS algorithms only, which refuses MD5 through its providers.
TEST(HmacMd5, DoesNotDependOnTheProvidersOpenSslOffers) {
  // This switches the default library context, which the whole process shares. Both digests are
  // therefore computed first, and the setting is put back before their values are checked, so that
  // a mismatch cannot leave it on for later tests.
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  uint8_t d[16];
  hmac_md5("what do ya want for nothing?", 28, "Jefe", 4, d);
  std::string digest = md5_hex("abc");
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 0), 1);
  EXPECT_EQ(hex(d, 16), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(digest, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Base64, Rfc4648VectorsWithAndWithoutPadding) {
  struct Case {
    const char* bin;
    const char* padded;
    const char* bare;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},           {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    char buf[16];
    size_t n = strlen(c.bin);
    // The returned length leaves out the terminating zero: "f" gives 4 padded and 2 bare.
    EXPECT_EQ(bin_to_base64(buf, sizeof buf, c.bin, n, true), int(strlen(c.padded)));
    EXPECT_STREQ(buf, c.padded);
    EXPECT_EQ(bin_to_base64(buf, sizeof buf, c.bin, n, false), int(strlen(c.bare)));
    EXPECT_STREQ(buf, c.bare);
    // The decoder takes both forms without being told which one it gets.
    for (const char* text : {c.padded, c.bare}) {
      uint8_t out[16];
      ASSERT_EQ(base64_to_bin(out, sizeof out, text, strlen(text)), int(n)) << text;
      EXPECT_EQ(memcmp(out, c.bin, n), 0) << text;
    }
  }
  char small[5];
  // Six characters and the terminator need 7 bytes, so the call fails and leaves an empty string
  // rather than a cut-off one. "foo" needs 4 + 1 = 5 and just fits.
  EXPECT_EQ(bin_to_base64(small, sizeof small, "foob", 4, false), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(bin_to_base64(small, sizeof small, "foo", 3, false), 4);
  uint8_t out[2];
  // Four characters decode to three bytes, one more than the output holds.
  EXPECT_EQ(base64_to_bin(out, sizeof out, "Zm9v", 4), -1);
}

TEST(Base64, DecoderRefusesNonCanonicalText) {
  uint8_t out[16];
  // Besides bad padding, stray characters and a lone last character, this covers unused bits that
  // are not zero: "Zh" decodes to the same byte as "Zg", but h is 100001 and its low four bits
  // belong to no byte.
  for (const char* bad : {"Z", "Zg=", "Zg===", "Zh==", "Zh", "Zm9=", "Zm9v!", "Zg==Zg==", "Zm 9v", "=Zg=", "Zm9vY"}) {
    EXPECT_EQ(base64_to_bin(out, sizeof out, bad, strlen(bad)), -1) << bad;
  }
}

TEST(Base64, DigestAndCramMd5Vectors) {
  // The FileSet digest and file digests travel unpadded.
  MD5Context ctx;
  uint8_t d[16];
  MD5Init(&ctx);
  // Finishing without any update gives the digest of empty input.
  MD5Final(d, &ctx);
  char text[50];
  bin_to_base64(text, sizeof text, d, sizeof d, false);
  EXPECT_STREQ(text, "1B2M2Y8AsgTpgAmY7PhCfg");
  // A CRAM-MD5 response: padded Base64 of HMAC-MD5 keyed with the 32 hex
  // digits of the password's MD5, over the challenge from "<" to ">".
  std::string secret = md5_hex("secret");
  // Checked first, so that a wrong key text is not mistaken for a fault in the MAC.
  ASSERT_EQ(secret, "5eb65d433a752f20d1da4eb86c784c8a");
  const char* challenge = "<1234.1700000000@wyvorn-dir>";
  hmac_md5(challenge, strlen(challenge), secret.data(), secret.size(), d);
  // Sixteen bytes are five groups of three and one byte over: 20 + 2 characters, and "==" makes
  // 24.
  bin_to_base64(text, sizeof text, d, sizeof d, true);
  EXPECT_STREQ(text, "+pUsGxuakxcfcJTh87q11w==");
}

}  // namespace
