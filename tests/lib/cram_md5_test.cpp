// Tests of the CRAM-MD5 exchange: fixed vectors, both directions with every TLS need, bad peers.
#include "lib/cram_md5.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "tests/lib/net_test_util.h"

using namespace nettest;

namespace {

// MD5 hex digest of "secret": what the daemons keep as the shared secret.
constexpr const char* kSecret = "5ebe2294ecd0e0f08eab7690d2a6ee69";
constexpr const char* kOther = "0cc175b9c0f1b6a831c399e269772661";

}  // namespace

// Vectors computed independently (HMAC-MD5 keyed with the hex text, standard Base64).
TEST(CramMd5, ResponseVectors) {
  struct Case {
    const char* challenge;
    const char* response;
  };
  const Case cases[] = {
      {"<1804289383.1700000000@wyvorn-dir>", "ZnJdlRGR8zdjHh8jGa83FA=="},
      {"<42.1000@sd one>", "XKlsuA/2658O+QIFhCuhCQ=="},
  };
  for (const auto& tc : cases) {
    char out[25];
    cram_md5_response_text(tc.challenge, kSecret, out);
    EXPECT_STREQ(out, tc.response) << tc.challenge;
  }
}

// Both directions, every pair of TLS needs, right and wrong secrets: a wrong secret fails
// on both sides, a right one passes and carries the challenger's need.
TEST(CramMd5, ExchangeAcrossTlsNeeds) {
  for (int cneed = 0; cneed <= 2; cneed++) {
    for (int rneed = 0; rneed <= 2; rneed++) {
      for (bool right : {true, false}) {
        auto [a, b] = bsock_pair();
        bnet_suppress_error_messages(a, true);
        bnet_suppress_error_messages(b, true);
        const char* rsecret = right ? kSecret : kOther;
        // a challenges then responds; b responds then challenges (the calling side).
        bool a_chal = false, a_resp = false;
        int a_learned = -1;
        std::thread side_a([&, a = a] {
          a_chal = cram_md5_challenge(a, kSecret, cneed, true);
          bool compat = false;
          a_resp = a_chal && cram_md5_respond(a, kSecret, &a_learned, &compat);
        });
        int b_learned = -1;
        bool compat = false;
        bool b_resp = cram_md5_respond(b, rsecret, &b_learned, &compat);
        bool b_chal = b_resp && cram_md5_challenge(b, rsecret, rneed, compat);
        side_a.join();
        std::string ctx = "c=" + std::to_string(cneed) + " r=" + std::to_string(rneed) +
                          (right ? " right" : " wrong");
        EXPECT_EQ(b_learned, cneed) << ctx;  // the need travels even when the secret is bad
        EXPECT_EQ(a_chal, right) << ctx;
        EXPECT_EQ(b_resp, right) << ctx;
        EXPECT_EQ(b_chal, right) << ctx;
        EXPECT_EQ(a_resp, right) << ctx;
        if (right) {
          EXPECT_EQ(a_learned, rneed) << ctx;
          EXPECT_TRUE(compat) << ctx;
        }
        bnet_close(a);
        bnet_close(b);
      }
    }
  }
}

// The challenge line has the fixed form, and the verdict lines are exact.
TEST(CramMd5, ChallengeLineAndVerdictsOnTheWire) {
  auto [c, s] = tcp_pair();
  BSOCK* chal = wrap(s, "peer");
  bool ok = true;
  std::thread t([&] { ok = cram_md5_challenge(chal, kSecret, 1, true); });
  BSOCK* raw = wrap(c, "peer");
  ASSERT_GT(bnet_recv(raw), 0);
  std::string line(raw->msg, raw->msglen);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("auth cram-md5 (<[0-9]+\\.[0-9]+@[^>]*>) ssl=1\n")))
      << line;
  char answer[25];
  cram_md5_response_text(m[1].str().c_str(), kSecret, answer);
  ASSERT_TRUE(bnet_fsend(raw, "%s", answer));
  ASSERT_GT(bnet_recv(raw), 0);
  EXPECT_EQ(std::string(raw->msg, raw->msglen), "1000 OK auth\n");
  t.join();
  EXPECT_TRUE(ok);
  bnet_close(chal);
  bnet_close(raw);
}

// Malformed challenges, answers and verdicts fail the exchange without hanging.
TEST(CramMd5, BadPeersAreRefused) {
  const std::vector<std::string> bad_challenges = {
      "auth cram-md5 <1.2@x>\n",             // no TLS need
      "auth cram-md5 <1.2@x> ssl=3\n",       // unknown need
      "auth cram-md5 1.2@x ssl=0\n",         // no brackets
      "auth cram-md5c <1.2@x> ssl=0\n",      // another form
      "auth cram-md5 <1.2@x> ssl=0",         // no line end
      "auth cram-md5 <" + std::string(400, 'n') + "> ssl=0\n",  // too long
  };
  for (const auto& chal : bad_challenges) {
    auto [c, s] = tcp_pair();
    BSOCK* resp = wrap(s, "peer");
    write_raw(c, frame(chal));
    int need = -1;
    EXPECT_FALSE(cram_md5_respond(resp, kSecret, &need, nullptr)) << chal;
    close(c);
    bnet_close(resp);
  }
  // No secret, no exchange: nothing is sent.
  {
    auto [a, b] = bsock_pair();
    bnet_suppress_error_messages(a, true);
    EXPECT_FALSE(cram_md5_challenge(a, "", 0, true));
    EXPECT_FALSE(cram_md5_respond(a, nullptr, nullptr, nullptr));
    EXPECT_EQ(a->out_msg_no, 0u);
    bnet_close(a);
    bnet_close(b);
  }
  // Wrong verdict after a correct answer.
  {
    auto [c, s] = tcp_pair();
    BSOCK* resp = wrap(s, "peer");
    write_raw(c, frame("auth cram-md5 <1.2@x> ssl=0\n") + frame("1000 OK auth\nmore"));
    EXPECT_FALSE(cram_md5_respond(resp, kSecret, nullptr, nullptr));
    close(c);
    bnet_close(resp);
  }
  // Answers of the wrong length or content, and a peer that closes, fail the challenge.
  const std::vector<std::string> bad_answers = {"", "short", std::string(24, 'A'),
                                                std::string(200, 'A')};
  for (const auto& ans : bad_answers) {
    auto [c, s] = tcp_pair();
    BSOCK* chal = wrap(s, "peer");
    bnet_suppress_error_messages(chal, true);
    bool ok = true;
    std::thread t([&] { ok = cram_md5_challenge(chal, kSecret, 0, true); });
    BSOCK* raw = wrap(c, "peer");
    ASSERT_GT(bnet_recv(raw), 0);
    if (ans.empty()) {
      shutdown(c, SHUT_WR);
    } else {
      bnet_fsend(raw, "%s", ans.c_str());
      ASSERT_GT(bnet_recv(raw), 0);
      EXPECT_EQ(std::string(raw->msg, raw->msglen), "1999 Authorization failed.\n");
    }
    t.join();
    EXPECT_FALSE(ok) << ans;
    bnet_close(chal);
    bnet_close(raw);
  }
}
