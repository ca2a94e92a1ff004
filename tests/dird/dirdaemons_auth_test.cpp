// Tests of the Director's handshakes against scripted Storage daemon, File daemon and console peers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "dird/authenticate.h"
#include "dird/dir_jcr.h"
#include "lib/cram_md5.h"
#include "lib/jcr.h"
#include "lib/parse_conf.h"
#include "lib/tls.h"
#include "tests/dird/scripted_peer.h"
#include "tests/lib/conf_test_util.h"

using dirtest::MessageCapture;
using dirtest::ScriptedPeer;

namespace {

// "main dir" and "ops console" contain a blank on purpose: in a hello the blank travels as the
// character \x01, and the tests check both directions.
const char* kConfig =
    "Director {\n name = \"main dir\"\n query file = /q\n working directory = /tmp\n"
    " pid directory = /tmp\n password = dirpw\n}\n"
    "Catalog {\n name = cat\n dbname = wyvorn\n}\n"
    "Messages {\n name = msgs\n}\n"
    "Storage {\n name = st\n address = 127.0.0.1\n password = sdpw\n device = dev1\n"
    " media type = File\n}\n"
    "Client {\n name = c1\n address = 127.0.0.1\n password = fdpw\n catalog = cat\n}\n"
    "Console {\n name = \"ops console\"\n password = conpw\n}\n";

// Parses the configuration anew for each test and keeps pointers to its resources. They point into
// the resource tables and are valid only until TearDown frees those.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_dird_config_tables();
    // An ASSERT ends SetUp here on a parse error, before the lookups below run on incomplete
    // tables.
    ASSERT_TRUE(conf_test::parse_text(kConfig)) << conf_test::errors()[0].message;
    store = (STORE*)GetResWithName(DIR_RES_STORAGE, "st");
    client = (CLIENT*)GetResWithName(DIR_RES_CLIENT, "c1");
    console = (CONSOLE*)GetResWithName(DIR_RES_CONSOLE, "ops console");
    dir = (DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr);
    jcr = new_jcr<DIR_JCR>(nullptr);
    jcr->client = client;
  }
  void TearDown() override {
    // The job record goes before the resources because it still points to the client.
    b_free_jcr(jcr);
    free_config_resources();
  }
  STORE* store = nullptr;
  CLIENT* client = nullptr;
  CONSOLE* console = nullptr;
  DIRECTOR* dir = nullptr;
  DIR_JCR* jcr = nullptr;
  MessageCapture messages;
};

// The daemon's side of the hello: challenge first, then answer, then the verdict line.
struct DaemonCase {
  const char* name;
  bool storage;
  const char* peer_password;  // null: the resource's own
  // The need the peer announces in its own challenge, on the same scale of 0 to 2.
  int peer_tls_need;
  int local_tls_need;         // set on the resource (0, 1 or 2)
  // Null when the peer sends no verdict because the handshake breaks off earlier.
  const char* reply;
  bool ok;
  const char* message;        // part of the fatal message, or null
};

// The Director's real function runs on the test's thread against a scripted daemon. Each case sets
// the password, the TLS needs and the verdict line, then compares the result and the fatal
// message.
TEST_F(AuthTest, CallingSideHandshakes) {
  const DaemonCase cases[] = {
      {"sd accepted", true, nullptr, 0, 0, "3000 OK Hello\n", true, nullptr},
      {"fd accepted", false, nullptr, 0, 0, "2000 OK Hello\n", true, nullptr},
      {"sd reply with more after its end", true, nullptr, 0, 0, "3000 OK Hello\nX", false,
       "Storage daemon on \"127.0.0.1:9103\" rejected Hello command"},
      {"sd reply of the file daemon", true, nullptr, 0, 0, "2000 OK Hello\n", false,
       "rejected Hello command"},
      {"fd wrong reply", false, nullptr, 0, 0, "2999 No\n", false,
       "File daemon on \"127.0.0.1:9103\" rejected Hello command"},
      {"sd wrong password", true, "other", 0, 0, nullptr, false,
       "Director unable to authenticate with Storage daemon on \"127.0.0.1:9103\""},
      {"fd wrong password", false, "other", 0, 0, nullptr, false,
       "Unable to authenticate with File daemon on \"127.0.0.1:9103\""},
      {"local required, peer none", true, nullptr, 0, 2, nullptr, false,
       "Remote server did not advertise required TLS support"},
      {"local none, peer required", true, nullptr, 2, 0, nullptr, false,
       "Authorization problem: Remote server requires TLS."},
      {"fd local none, peer required", false, nullptr, 2, 0, nullptr, false,
       "Authorization problem: FD on \"127.0.0.1:9103\" requires TLS."},
      {"local ok, peer none: no TLS", true, nullptr, 0, 1, "3000 OK Hello\n", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* own = c.storage ? store->password : client->password;
    std::string peer_pw = c.peer_password ? c.peer_password : own;
    // The cases share one Storage and one Client, so both flags are written each time and nothing
    // carries over. 0 clears both, 1 sets only enable, 2 sets enable and require.
    if (c.storage) {
      store->tls_enable = c.local_tls_need > 0;
      store->tls_require = c.local_tls_need == 2;
    } else {
      client->tls_enable = c.local_tls_need > 0;
      client->tls_require = c.local_tls_need == 2;
    }
    ScriptedPeer peer;
    peer.start([&](ScriptedPeer& p) {
      // The literal is split after \x01 because the "d" of "dir" is a hex digit and would
      // otherwise become part of the escape.
      if (!p.expect("Hello Director main\x01" "dir calling\n")) return;
      // The order mirrors the Director's: the daemon challenges first, then answers. Below, the
      // respond call stands left of the && so that it runs even after a failed challenge.
      bool ok = cram_md5_challenge(p.sock(), peer_pw.c_str(), c.peer_tls_need, true);
      int need = 0;
      ok = cram_md5_respond(p.sock(), peer_pw.c_str(), &need, nullptr) && ok;
      // `need` now holds what the Director announced in its challenge, which must match the flags
      // set on the resource.
      if (ok && need != c.local_tls_need) p.fail("TLS need " + std::to_string(need));
      if (c.reply) p.send(c.reply);
    });
    if (c.storage) {
      jcr->store_bsock = peer.director();
    } else {
      jcr->file_bsock = peer.director();
    }
    bool ok = c.storage ? authenticate_storage_daemon(jcr, store)
                        : authenticate_file_daemon(jcr);
    // After a refusal this has to come before the join: the script may still be waiting for input,
    // and the join would wait with it.
    if (!ok) bnet_close(peer.release_director());  // the peer's reads end
    peer.join();
    // The peer ends with this round, so the job record must not keep its socket for the next case
    // or for TearDown.
    jcr->store_bsock = jcr->file_bsock = nullptr;
    EXPECT_EQ(ok, c.ok) << messages.all();
    // Only accepted cases must run the script without a failure; in a refused one the Director may
    // break off halfway.
    if (c.ok) {
      EXPECT_TRUE(peer.failures().empty()) << peer.failures()[0];
    }
    if (c.message) {
      EXPECT_TRUE(messages.has(c.message)) << messages.all();
    }
  }
}

// A console's side: hello, answer the Director's challenge, challenge it back.
struct ConsoleCase {
  const char* name;
  std::string hello;
  const char* password;  // null: no CRAM-MD5 from the console
  bool ok;
  // False for the default console: there a successful handshake gives a null resource.
  bool named;            // the named Console resource is the result
  const char* reply;     // the Director's last line, null for none
  const char* message;
};

TEST_F(AuthTest, ConsoleHandshake) {
  // The two length cases lie on either side of what is accepted: "Hello x calling" without a
  // newline has 15 characters, and 6 + 127 + 9 + 1 makes 143.
  const ConsoleCase cases[] = {
      {"default console", "Hello *UserAgent* calling\n", "dirpw-md5", true, false,
       "1000 OK: ", nullptr},
      {"named console found under its blank form", "Hello ops\x01" "console calling\n",
       "conpw-md5", true, true, "1000 OK: ", nullptr},
      {"15 characters", "Hello x calling", nullptr, false, false, nullptr,
       "is invalid. Len=15"},
      {"143 characters", "Hello " + std::string(127, 'x') + " calling\n" + "x", nullptr,
       false, false, nullptr, "is invalid. Len=143"},
      {"no hello", "Goodbye someone calling\n", nullptr, false, false, nullptr,
       "is invalid. Got: Goodbye"},
      {"unknown console", "Hello nobody calling\n", nullptr, false, false,
       "1999 You are not authorized.\n", "Unable to authenticate console \"nobody\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pw;
    // The password texts in the table are only markers; the real value comes from the parsed
    // resource. The default console uses the Director's password, the named one its own.
    if (c.password) pw = std::string(c.password) == "dirpw-md5" ? dir->password : console->password;
    ScriptedPeer peer;
    peer.start([&](ScriptedPeer& p) {
      p.send(c.hello);
      if (c.password) {
        int need = -1;
        // Here the Director challenges first, so the console answers and then challenges back, the
        // reverse of the daemon's order. After a failed answer no challenge is sent.
        bool ok = cram_md5_respond(p.sock(), pw.c_str(), &need, nullptr);
        ok = ok && cram_md5_challenge(p.sock(), pw.c_str(), 0, true);
        if (!ok) p.fail("CRAM-MD5 failed");
      }
      if (c.reply) {
        p.expect_prefix(c.reply);
      } else {
        // Nothing more: the Director closes its side.
        std::string more = p.next();
        if (!more.empty()) p.fail("unexpected \"" + more + "\"");
      }
    });
    // A non-null start value shows that the function itself stores null for the default console
    // and for refused ones.
    CONSOLE* got = (CONSOLE*)0x1;
    bool ok = authenticate_console(peer.director(), &got);
    // Closing comes before the join because scripts without an expected reply wait for exactly
    // this close.
    bnet_close(peer.release_director());
    peer.join();
    EXPECT_EQ(ok, c.ok) << messages.all();
    EXPECT_TRUE(peer.failures().empty()) << peer.failures()[0];
    // A true result with a null resource means the default console; only the named case must give
    // the Console's pointer.
    EXPECT_EQ(got, c.named && c.ok ? console : nullptr);
    if (c.message) {
      EXPECT_TRUE(messages.has(c.message)) << messages.all();
    }
  }
}

// The console hears of its refusal after a pause, but the Director's worker is free at once.
TEST_F(AuthTest, ConsoleWithWrongPasswordIsRefusedAfterAPause) {
  ScriptedPeer peer;
  std::atomic<time_t> answered{0};
  peer.start([&](ScriptedPeer& p) {
    p.send("Hello *UserAgent* calling\n");
    cram_md5_respond(p.sock(), "not the password", nullptr, nullptr);
    p.expect("1999 You are not authorized.\n");
    answered = time(nullptr);
  });
  CONSOLE* got = nullptr;
  time_t start = time(nullptr);
  EXPECT_FALSE(authenticate_console(peer.director(), &got));
  EXPECT_LE(time(nullptr) - start, 1);
  bnet_close(peer.release_director());
  peer.join();
  EXPECT_GE(answered - start, 4);
  EXPECT_TRUE(peer.failures().empty()) << peer.failures()[0];
  EXPECT_TRUE(messages.has("Unable to authenticate console \"*UserAgent*\"")) << messages.all();
}

TEST_F(AuthTest, SilentConsoleIsCutOffByTheTimeLimit) {
  ScriptedPeer peer;
  peer.start([&](ScriptedPeer& p) { p.next(); });  // says nothing, waits for the close
  CONSOLE* got = nullptr;
  time_t start = time(nullptr);
  // The third argument is the time limit, 1 here. The peer neither sends nor closes, so the call
  // can return within the 4 s checked below only by giving up on its own.
  EXPECT_FALSE(authenticate_console(peer.director(), &got, 1));
  EXPECT_LE(time(nullptr) - start, 4);
  // The peer's thread is still waiting in next(); without this close the join would not return.
  bnet_close(peer.release_director());
  peer.join();
}

}  // namespace
