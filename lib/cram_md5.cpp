// CRAM-MD5 exchange: challenge, response and verdict lines, with the TLS need field.
#include "lib/cram_md5.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "lib/base64.h"
#include "lib/bsock.h"
#include "lib/md5.h"
#include "lib/message.h"

namespace {

// The daemons exit while some of their threads still end, and a thread that
// used the random source tidies up its OpenSSL state as it ends: OpenSSL must
// not tidy up its own state from an exit handler under it. Set before any
// other OpenSSL call, at start-up; every daemon authenticates with this file.
const bool openssl_without_exit_cleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr std::string_view kChallengePrefix = "auth cram-md5 ";
constexpr std::string_view kOkLine = "1000 OK auth\n";
constexpr const char* kFailLine = "1999 Authorization failed.\n";
constexpr size_t kMaxChallenge = 300;  // "<" + two numbers + "@" + a name + ">"

// Finds the "<...>" challenge and the ssl= need in "auth cram-md5 <...> ssl=N\n".
bool parse_challenge(std::string_view line, std::string_view* chal, int* need) {
  if (line.substr(0, kChallengePrefix.size()) != kChallengePrefix) return false;
  line.remove_prefix(kChallengePrefix.size());
  if (line.empty() || line.front() != '<') return false;
  // The name inside may contain blanks; the challenge ends at the last "> ssl=".
  size_t end = line.rfind("> ssl=");
  if (end == std::string_view::npos || end + 1 > kMaxChallenge) return false;
  std::string_view rest = line.substr(end + 6);
  if (rest.size() != 2 || rest[1] != '\n' || rest[0] < '0' || rest[0] > '2') return false;
  *chal = line.substr(0, end + 1);
  *need = rest[0] - '0';
  return true;
}

// Without a secret anyone could answer; a missing one is a configuration fault.
bool have_secret(BSOCK* bs, const char* password) {
  if (password && *password) return true;
  bnet_set_error(bs, EPROTO, "No password for the CRAM-MD5 exchange");
  Qmsg(bs->jcr, MSG_ERROR, 0, "No password for the CRAM-MD5 exchange with %s %s:%d\n", bs->who,
       bs->host, bs->port);
  return false;
}

}  // namespace

void cram_md5_response_text(const char* challenge, const char* password, char out[25]) {
  uint8_t digest[MD5_DIGEST_LENGTH_BYTES];
  hmac_md5(challenge, strlen(challenge), password, strlen(password), digest);
  // 16 bytes give 24 Base64 characters with "==" padding, and the NUL.
  bin_to_base64(out, 25, digest, sizeof(digest), true);
  OPENSSL_cleanse(digest, sizeof(digest));
}

bool cram_md5_challenge(BSOCK* bs, const char* password, int tls_local_need, bool compatible) {
  (void)compatible;
  if (!have_secret(bs, password)) return false;
  uint32_t rnd = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&rnd), sizeof(rnd)) != 1) {
    bnet_set_error(bs, EPROTO, "No random source for the CRAM-MD5 challenge");
    Qmsg(bs->jcr, MSG_ERROR, 0, "%s\n", bs->errmsg);
    return false;
  }
  char chal[kMaxChallenge + 1];
  int n = snprintf(chal, sizeof(chal), "<%u.%u@%s>", rnd, static_cast<uint32_t>(time(nullptr)),
                   my_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(chal)) {
    bnet_set_error(bs, EPROTO, "Own name too long for a CRAM-MD5 challenge");
    return false;
  }
  if (!bnet_fsend(bs, "auth cram-md5 %s ssl=%d\n", chal, tls_local_need)) {
    Dmsg(50, "Send challenge failed. ERR=%s\n", bnet_strerror(bs));
    return false;
  }
  if (bnet_recv(bs) <= 0) {
    Dmsg(50, "Receive CRAM-MD5 response failed. ERR=%s\n", bnet_strerror(bs));
    return false;
  }
  char expected[25];
  cram_md5_response_text(chal, password, expected);
  // The length is public (always 24); only the content is compared in constant time.
  bool ok = bs->msglen == 24 && CRYPTO_memcmp(bs->msg, expected, 24) == 0;
  OPENSSL_cleanse(expected, sizeof(expected));
  if (!ok) {
    Dmsg(50, "CRAM-MD5 response from %s:%s:%d does not match\n", bs->who, bs->host, bs->port);
    bnet_fsend(bs, "%s", kFailLine);
    return false;
  }
  return bnet_fsend(bs, "%.*s", static_cast<int>(kOkLine.size()), kOkLine.data());
}

bool cram_md5_respond(BSOCK* bs, const char* password, int* tls_remote_need, bool* compatible) {
  if (!have_secret(bs, password)) return false;
  if (bnet_recv(bs) <= 0) {
    Dmsg(50, "Receive CRAM-MD5 challenge failed. ERR=%s\n", bnet_strerror(bs));
    return false;
  }
  std::string_view chal;
  int need = 0;
  if (!parse_challenge(std::string_view(bs->msg, static_cast<size_t>(bs->msglen)), &chal, &need)) {
    Dmsg(50, "Bad CRAM-MD5 challenge from %s:%s:%d\n", bs->who, bs->host, bs->port);
    bnet_set_error(bs, EPROTO, "Bad CRAM-MD5 challenge");
    return false;
  }
  if (tls_remote_need) *tls_remote_need = need;
  if (compatible) *compatible = true;
  char chal_text[kMaxChallenge + 1];
  memcpy(chal_text, chal.data(), chal.size());
  chal_text[chal.size()] = 0;
  char answer[25];
  cram_md5_response_text(chal_text, password, answer);
  bool sent = bnet_fsend(bs, "%s", answer);
  OPENSSL_cleanse(answer, sizeof(answer));
  if (!sent) {
    Dmsg(50, "Send CRAM-MD5 response failed. ERR=%s\n", bnet_strerror(bs));
    return false;
  }
  if (bnet_recv(bs) <= 0) {
    Dmsg(50, "Receive CRAM-MD5 verdict failed. ERR=%s\n", bnet_strerror(bs));
    return false;
  }
  if (std::string_view(bs->msg, static_cast<size_t>(bs->msglen)) != kOkLine) {
    Dmsg(50, "CRAM-MD5 refused by %s:%s:%d: %s", bs->who, bs->host, bs->port, bs->msg);
    bnet_set_error(bs, EPROTO, "Authorization refused by the peer");
    return false;
  }
  return true;
}
