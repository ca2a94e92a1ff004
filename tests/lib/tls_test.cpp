// Tests of TLS on connections with a throw-away CA: name checks, framing and signals over TLS.
#include "lib/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/alist.h"
#include "lib/bsock.h"
#include "lib/cram_md5.h"
#include "tests/lib/net_test_util.h"
#include "tests/lib/tls_test_ca.h"

using namespace nettest;
using namespace tlstest;

namespace {

// Runs TLS over connected socket pairs, using certificates written to a temporary directory for
// each test. The fixture builds contexts from those files, and its handshake helper runs both ends
// at once and hands back the two connections, which the test must close before it frees the
// contexts. On top of that the tests check message framing and signals, which peer names each side
// accepts, and the refusal of foreign certificates and bad files. The last test puts a CRAM-MD5
// exchange before TLS on the same connection.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tls_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write_test_pki(dir_, {
                             {"storage", "storage.example", "DNS:localhost,IP:127.0.0.1"},
                             {"intruder", "intruder", "DNS:other.example"},
                             {"dir-a", "dir-a", nullptr},
                             {"dir-b", "dir-b", nullptr},
                         });
  }
  // GoogleTest calls this after a failed assertion in the test body too, so the generated keys do
  // not stay behind.
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  std::string path(const std::string& f) const { return dir_ + "/" + f; }
  // Loads the who.crt and who.key pair with the test CA. The result is null when the files are
  // unusable, and the caller releases it with free_tls_context.
  TLS_CONTEXT* context(const char* who, bool verify = true) {
    std::string crt = path(std::string(who) + ".crt"), key = path(std::string(who) + ".key");
    return new_tls_context(path("ca.pem").c_str(), nullptr, crt.c_str(), key.c_str(), nullptr,
                           nullptr, nullptr, verify);
  }

  // Runs both handshakes at once; returns {client ok, server ok}.
  std::pair<bool, bool> handshake(TLS_CONTEXT* cctx, TLS_CONTEXT* sctx, const char* host,
                                  alist* client_names, alist* server_names, BSOCK** c_out,
                                  BSOCK** s_out) {
    auto [cfd, sfd] = tcp_pair();
    // The host given here is the name the client compares with the server's certificate when it
    // has no list of allowed names.
    BSOCK* c = init_bsock(nullptr, cfd, "storage", host, 0, nullptr, 0);
    BSOCK* s = wrap(sfd, "director");
    bnet_suppress_error_messages(c, true);
    bnet_suppress_error_messages(s, true);
    bool sok = false;
    // Each end waits for the other's handshake messages, so running them one after the other on
    // this thread would block.
    std::thread server([&] {
      sok = bnet_tls_server(sctx, s, server_names);
      if (!sok) bnet_interrupt(s);  // the client must not wait for the rest
    });
    bool cok = bnet_tls_client(cctx, c, client_names);
    // The same in the other direction: without it the server thread could wait for a client that
    // has given up, and the join below would hang.
    if (!cok) bnet_interrupt(c);
    // sok is written by the thread, so it may be read only after this join.
    server.join();
    *c_out = c;
    *s_out = s;
    return {cok, sok};
  }

  std::string dir_;
};

}  // namespace

// Framing and every signal are unchanged over TLS, with concurrent senders.
TEST_F(Tls, FramingAndSignalsOverTls) {
  TLS_CONTEXT* sctx = context("storage");
  TLS_CONTEXT* cctx = context("dir-a");
  ASSERT_NE(sctx, nullptr);
  ASSERT_NE(cctx, nullptr);
  BSOCK *c, *s;
  auto [cok, sok] = handshake(cctx, sctx, "127.0.0.1", nullptr, nullptr, &c, &s);
  ASSERT_TRUE(cok);
  ASSERT_TRUE(sok);
  // A TLS record carries at most 16384 bytes of data, so this message spans at least 19 records
  // and must come out as one.
  std::string big(300000, 'q');
  // The sender has its own thread because 300000 bytes may not fit the socket buffers, and sending
  // would then block until someone reads. An assertion that fails in here ends only this lambda.
  std::thread writer([&] {
    ASSERT_TRUE(bnet_fsend(c, "Hello over TLS\n"));
    // Signal codes run downwards, so the loop starts at NETSIG_EOD and decrements to NETSIG_BTIME.
    for (int32_t sig = NETSIG_EOD; sig >= NETSIG_BTIME; sig--) ASSERT_TRUE(bnet_sig(c, sig));
    c->msglen = NETSIG_EOD;  // a signal through bnet_send, as older callers send them
    ASSERT_TRUE(bnet_send(c));
    // Growing the buffer may move it, so the returned pointer is stored back before the copy.
    c->msg = check_pool_memory_size(c->msg, big.size());
    memcpy(c->msg, big.data(), big.size());
    c->msglen = static_cast<int32_t>(big.size());
    ASSERT_TRUE(bnet_send(c));
  });
  ASSERT_EQ(bnet_recv(s), 15);
  EXPECT_STREQ(s->msg, "Hello over TLS\n");
  for (int32_t sig = NETSIG_EOD; sig >= NETSIG_BTIME; sig--) {
    // A signal is reported by the return value BNET_SIGNAL, and its code is left in msglen.
    ASSERT_EQ(bnet_recv(s), BNET_SIGNAL);
    EXPECT_EQ(s->msglen, sig);
    // Cleared each time, so that a signal that sets the flag does not affect the reads that
    // follow.
    s->terminated = false;
  }
  ASSERT_EQ(bnet_recv(s), BNET_SIGNAL);
  EXPECT_EQ(s->msglen, NETSIG_EOD);
  ASSERT_EQ(bnet_recv(s), static_cast<int32_t>(big.size()));
  EXPECT_EQ(std::string(s->msg, s->msglen), big);
  // The writer uses c, so it must finish before this thread receives on c.
  writer.join();

  // Answer the other way, then a blocked TLS reader is woken by a shutdown.
  ASSERT_TRUE(bnet_fsend(s, "3000 OK Hello\n"));
  ASSERT_EQ(bnet_recv(c), 14);
  std::thread reader([&] { EXPECT_LT(bnet_recv(s), 0); });
  // Gives the reader time to block inside the receive, which is the state the interrupt has to
  // break.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bnet_interrupt(s);
  // The reader must be out of bnet_recv before s is closed below.
  reader.join();
  // A peer that closes ends the stream cleanly on the other side.
  bnet_close(s);
  EXPECT_LT(bnet_recv(c), 0);
  EXPECT_TRUE(is_bnet_stop(c));
  bnet_close(c);
  free_tls_context(sctx);
  free_tls_context(cctx);
}

// The client checks the server certificate against the host it dialled or the allowed
// names; the server checks the client's common name against its allowed names.
TEST_F(Tls, PeerNamesAreChecked) {
  struct Case {
    const char* what;
    const char* server_cert;
    const char* client_cert;
    const char* host;
    std::vector<const char*> client_allowed;  // empty: check the host name
    std::vector<const char*> server_allowed;  // empty: no list
    char refused_by;                          // 0 accepted, 'c' client refuses, 's' server
  };
  // A list of allowed names replaces the host check: "nowhere" is in no certificate, yet that row
  // passes because storage.example is listed. In the row after it the list holds storage.example
  // but the server shows the intruder certificate, so the client refuses.
  const std::vector<Case> cases = {
      {"host by IP", "storage", "dir-a", "127.0.0.1", {}, {}, 0},
      {"host by name", "storage", "dir-a", "localhost", {}, {}, 0},
      {"wrong host", "intruder", "dir-a", "localhost", {}, {}, 'c'},
      {"allowed server name", "storage", "dir-a", "nowhere", {"storage.example"}, {}, 0},
      {"server name not allowed", "intruder", "dir-a", "localhost", {"storage.example"}, {}, 'c'},
      {"allowed client name", "storage", "dir-a", "localhost", {}, {"dir-a", "dir-c"}, 0},
      {"client name not allowed", "storage", "dir-b", "localhost", {}, {"dir-a"}, 's'},
  };
  for (const auto& tc : cases) {
    TLS_CONTEXT* sctx = context(tc.server_cert);
    TLS_CONTEXT* cctx = context(tc.client_cert);
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    alist* cl = nullptr;
    alist* sl = nullptr;
    if (!tc.client_allowed.empty()) {
      cl = new alist(10, owned_by_alist);
      // The list owns its entries and frees them when deleted, so it gets heap copies and not the
      // literals.
      for (const char* n : tc.client_allowed) cl->append(bstrdup(n));
    }
    if (!tc.server_allowed.empty()) {
      sl = new alist(10, owned_by_alist);
      for (const char* n : tc.server_allowed) sl->append(bstrdup(n));
    }
    BSOCK *c, *s;
    auto [cok, sok] = handshake(cctx, sctx, tc.host, cl, sl, &c, &s);
    if (tc.refused_by == 0) {
      ASSERT_TRUE(cok && sok) << tc.what << ": " << bnet_strerror(c) << " / " << bnet_strerror(s);
      // A message after the handshake shows that the accepted connection really carries data.
      ASSERT_TRUE(bnet_fsend(c, "ping"));
      EXPECT_EQ(bnet_recv(s), 4) << tc.what;
    } else {
      // Only the refusing side must report failure and an error text. With TLS 1.3 a client can
      // finish its handshake before the server has judged the client certificate, so the other
      // side may still report success.
      BSOCK* refuser = tc.refused_by == 'c' ? c : s;
      EXPECT_FALSE(tc.refused_by == 'c' ? cok : sok) << tc.what;
      EXPECT_STRNE(bnet_strerror(refuser), "") << tc.what;
      if (cok && sok) ADD_FAILURE() << tc.what << ": both sides accepted";
    }
    bnet_close(c);
    bnet_close(s);
    // Deleting a null pointer does nothing, so rows without a list need no special case.
    delete cl;
    delete sl;
    free_tls_context(sctx);
    free_tls_context(cctx);
  }
}

// A certificate from another CA is refused, and bad context files give no context.
TEST_F(Tls, UntrustedCertificateAndBadFiles) {
  EVP_PKEY* k = new_key();
  // The certificate covers localhost, the host dialled below, so its name cannot be the reason for
  // the refusal.
  X509* self = make_cert("storage.example", k, nullptr, nullptr, "DNS:localhost", false);
  write_pem(path("self.crt"), self, nullptr);
  write_pem(path("self.key"), nullptr, k);
  X509_free(self);
  EVP_PKEY_free(k);
  TLS_CONTEXT* sctx = context("self");
  TLS_CONTEXT* cctx = context("dir-a");
  // The server can load this certificate without complaint; it is the client that rejects it
  // during the handshake.
  ASSERT_NE(sctx, nullptr);
  BSOCK *c, *s;
  auto [cok, sok] = handshake(cctx, sctx, "localhost", nullptr, nullptr, &c, &s);
  EXPECT_FALSE(cok);
  // The server fails as well, because the client breaks off before completing its part.
  EXPECT_FALSE(sok);
  bnet_close(c);
  bnet_close(s);
  free_tls_context(sctx);
  free_tls_context(cctx);

  std::string ca = path("ca.pem"), crt = path("storage.crt"), key = path("dir-a.key"),
              missing = path("missing.pem");
  // No CA while verifying, a missing file, a key that does not fit the certificate.
  EXPECT_EQ(new_tls_context(nullptr, nullptr, crt.c_str(), key.c_str(), nullptr, nullptr, nullptr,
                            true),
            nullptr);
  // A CA file that is named but missing is an error even with verification off.
  EXPECT_EQ(new_tls_context(missing.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            false),
            nullptr);
  // The CA and certificate files exist, but the key belongs to dir-a and the certificate to
  // storage.
  EXPECT_EQ(new_tls_context(ca.c_str(), nullptr, crt.c_str(), key.c_str(), nullptr, nullptr,
                            nullptr, true),
            nullptr);
  // Here certificate and key match and the CA is present, so the missing last file alone must
  // prevent the context.
  EXPECT_EQ(new_tls_context(ca.c_str(), nullptr, crt.c_str(), path("storage.key").c_str(), nullptr,
                            nullptr, missing.c_str(), true),
            nullptr);
}

// The whole handshake as the daemons run it: CRAM-MD5 both ways, then TLS on the same
// connection, then messages.
TEST_F(Tls, CramMd5ThenTlsOnOneConnection) {
  TLS_CONTEXT* sctx = context("storage");
  TLS_CONTEXT* cctx = context("dir-a");
  auto [cfd, sfd] = tcp_pair();
  BSOCK* caller = init_bsock(nullptr, cfd, "Storage daemon", "127.0.0.1", 0, nullptr, 0);
  BSOCK* called = wrap(sfd, "client");
  const char* secret = "5eb65d433a752f20d1da4eb86c784c8a";
  bool called_ok = false;
  int caller_need = -1;
  std::thread server([&] {
    bool compat = true;
    // The order mirrors the caller below: this end challenges while the caller responds, then the
    // roles swap. If both began with a challenge, each would wait for an answer. The chain stops
    // at the first step that fails.
    called_ok = cram_md5_challenge(called, secret, TLS_NEED_REQUIRED, compat) &&
                cram_md5_respond(called, secret, &caller_need, &compat) &&
                bnet_tls_server(sctx, called, nullptr) && bnet_recv(called) > 0 &&
                bnet_fsend(called, "3000 OK Hello\n");
  });
  // Starts at -1, so the comparison below shows that the exchange filled it in.
  int called_need = -1;
  bool compat = true;
  ASSERT_TRUE(cram_md5_respond(caller, secret, &called_need, &compat));
  ASSERT_TRUE(cram_md5_challenge(caller, secret, TLS_NEED_OK, compat));
  // Each end learns the TLS need the other announced: the caller sees REQUIRED here, and the
  // server thread sees OK, checked after the join.
  EXPECT_EQ(called_need, TLS_NEED_REQUIRED);
  ASSERT_TRUE(bnet_tls_client(cctx, caller));
  ASSERT_TRUE(bnet_fsend(caller, "Hello Director dir calling\n"));
  ASSERT_EQ(bnet_recv(caller), 14);
  EXPECT_STREQ(caller->msg, "3000 OK Hello\n");
  // called_ok and caller_need are written by the server thread, so they are checked only after it
  // has ended.
  server.join();
  EXPECT_TRUE(called_ok);
  EXPECT_EQ(caller_need, TLS_NEED_OK);
  bnet_close(caller);
  bnet_close(called);
  free_tls_context(sctx);
  free_tls_context(cctx);
}
