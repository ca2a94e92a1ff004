// Tests of console sessions, command dispatch and access lists against a scripted console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dird/dir_jcr.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_cmds.h"
#include "dird/console/ua_server.h"
#include "lib/cram_md5.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/version.h"
#include "tests/dird/scripted_peer.h"
#include "tests/lib/conf_test_util.h"

using dirtest::MessageCapture;
using dirtest::ScriptedPeer;

namespace {

const char* kConfig =
    "Director {\n name = dir\n query file = /q\n working directory = /tmp\n"
    " pid directory = /tmp\n password = dirpw\n}\n"
    "Catalog {\n name = cat\n dbname = wyvorn\n}\n"
    "Messages {\n name = msgs\n}\n"
    "Storage {\n name = st\n address = 127.0.0.1\n password = sdpw\n device = dev1\n"
    " media type = File\n}\n"
    "Storage {\n name = twin\n address = 127.0.0.1\n sd port = 9103\n password = sdpw\n device = dev1\n"
    " device = dev2\n media type = File\n}\n"
    "Pool {\n name = Default\n pool type = Backup\n}\n"
    "Client {\n name = c1\n address = 127.0.0.1\n password = fdpw\n catalog = cat\n}\n"
    "FileSet {\n name = fs\n}\n"
    "Job {\n name = j1\n type = admin\n messages = msgs\n pool = Default\n client = c1\n"
    " fileset = fs\n storage = st\n}\n"
    "Console {\n name = ops\n password = opspw\n commandacl = status, quit, STATUS\n"
    " jobacl = *all*, nightly\n clientacl = *all*\n}\n"
    "Console {\n name = bare\n password = barepw\n}\n";

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_dird_config_tables();
    ASSERT_TRUE(conf_test::parse_text(kConfig)) << conf_test::errors()[0].message;
    ops = (CONSOLE*)GetResWithName(DIR_RES_CONSOLE, "ops");
    bare = (CONSOLE*)GetResWithName(DIR_RES_CONSOLE, "bare");
  }
  void TearDown() override { free_config_resources(); }
  CONSOLE* ops = nullptr;
  CONSOLE* bare = nullptr;
  MessageCapture messages;
};

struct AclCase {
  const char* console;  // "" for the default console
  int kind;
  const char* name;
  bool ok;
};

TEST_F(ConsoleTest, AccessLists) {
  const AclCase cases[] = {
      {"", ACL_JOB, "anything", true},
      {"", ACL_WHERE, "/tmp", true},
      {"ops", ACL_COMMAND, "status", true},
      {"ops", ACL_COMMAND, "Status", true},
      {"ops", ACL_COMMAND, "stat", false},
      {"ops", ACL_COMMAND, "messages", false},
      {"ops", ACL_JOB, "nightly", true},
      {"ops", ACL_JOB, "*ALL*", true},
      {"ops", ACL_JOB, "weekly", false},  // "*all*" among other names is only a name
      {"ops", ACL_CLIENT, "any-client", true},
      {"ops", ACL_POOL, "Default", false},
      {"ops", ACL_WHERE, "", true},
      {"ops", ACL_WHERE, "/tmp", false},
      {"bare", ACL_JOB, "j1", false},
  };
  UAContext* ua = new_ua_context(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.console) + " " + c.name);
    ua->console = *c.console ? (CONSOLE*)GetResWithName(DIR_RES_CONSOLE, c.console) : nullptr;
    EXPECT_EQ(acl_access_ok(ua, c.kind, c.name), c.ok);
  }
  ua->console = ops;
  EXPECT_TRUE(acl_access_ok(ua, ACL_COMMAND, "statusxyz", 6));  // only the length given counts
  free_ua_context(ua);
}

// A console session: hello and handshake, then commands and their answers.
void login(ScriptedPeer& p, const char* name, const char* password) {
  p.send(std::string("Hello ") + name + " calling\n");
  if (!cram_md5_respond(p.sock(), password, nullptr, nullptr) ||
      !cram_md5_challenge(p.sock(), password, 0, true)) {
    p.fail("handshake");
    return;
  }
  p.expect_prefix("1000 OK: ");
}

// Runs one whole session of the Director against the scripted console.
void run_session(const ScriptedPeer::Script& script) {
  ScriptedPeer peer;
  peer.start(script);
  BSOCK* dir_side = peer.release_director();
  std::thread session([dir_side] { handle_UA_client_request(dir_side); });
  peer.join();
  peer.fail_silently_close();
  session.join();
  EXPECT_TRUE(peer.failures().empty()) << peer.failures()[0];
}

// Sends "quit" (as typed in `cmd`): the Director closes the connection
// without an end-of-data signal.
void quit(ScriptedPeer& p, const std::string& cmd) {
  p.send(cmd);
  if (bnet_recv(p.sock()) != BNET_HARDEOF) p.fail("the session did not end after " + cmd);
}

void command(ScriptedPeer& p, const std::string& cmd, const std::string& answer) {
  p.send(cmd);
  if (!answer.empty()) p.expect(answer);
  p.expect_signal(NETSIG_EOD);
}

// Sends a status command without arguments (as typed in `cmd`): the
// Director offers its daemons; the answer "." cancels the choice.
void status_cancelled(ScriptedPeer& p, const std::string& cmd) {
  p.send(cmd);
  p.expect("Status available for:\n");
  while (bnet_recv(p.sock()) >= 0) {
  }
  if (p.sock()->msglen != NETSIG_PROMPT) {
    p.fail("no prompt after " + cmd);
    return;
  }
  p.send(".");
  p.expect("Selection aborted, nothing done.\n");
  p.expect_signal(NETSIG_EOD);
}

TEST_F(ConsoleTest, SessionDispatchesCommands) {
  std::string dir_pw = ((DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr))->password;
  run_session([&](ScriptedPeer& p) {
    login(p, "*UserAgent*", dir_pw.c_str());
    command(p, "", "");                                   // empty: only the end of data
    command(p, "py", "Nothing done.\n");
    status_cancelled(p, "st");
    command(p, "vers", std::string(my_name) + " Version: " + WYVORN_VERSION + " (" + WYVORN_RELEASE_DATE + ")\n");
    command(p, "re", "No Restore Job Resource found in wyvorn-dir.conf.\nYou must create at least one before running this command.\n");
    command(p, "quitx", "quitx: is an invalid command.\n");
    command(p, "lists", "lists: is an invalid command.\n");
    command(p, ".status dir foo", "1900 Bad .status command, wrong argument.\n");
    command(p, ".helpx", ".helpx: is an invalid command.\n");
    p.signal(NETSIG_EOD);                                 // a signal runs no command
    p.expect_signal(NETSIG_POLL);
    quit(p, "q");                                         // quit precedes query
  });
  run_session([&](ScriptedPeer& p) {
    login(p, "*UserAgent*", dir_pw.c_str());
    quit(p, "qu");
  });
}

// Job records whose name begins with `prefix`.
int records_named(const std::string& prefix) {
  int n = 0;
  JCR* j;
  foreach_jcr(j) {
    if (std::string(j->Job).rfind(prefix, 0) == 0) n++;
  }
  endeach_jcr(j);
  return n;
}

// Console control records in gui mode.
int records_in_gui_mode() {
  int n = 0;
  JCR* j;
  foreach_jcr(j) {
    if (std::string(j->Job).rfind("*Console*", 0) == 0 && dir_jcr(j)->gui) n++;
  }
  endeach_jcr(j);
  return n;
}

// The session's control record exists only once the console has authenticated: a peer that
// has not makes none (and so takes no job name).
TEST_F(ConsoleTest, ControlRecordIsMadeOnlyAfterTheHandshake) {
  std::string dir_pw = ((DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr))->password;
  int during_handshake = -1, in_session = -1;
  run_session([&](ScriptedPeer& p) {
    p.send("Hello *UserAgent* calling\n");
    // The Director is by now waiting for the answer to its challenge.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    during_handshake = records_named("*Console*");
    if (!cram_md5_respond(p.sock(), dir_pw.c_str(), nullptr, nullptr) ||
        !cram_md5_challenge(p.sock(), dir_pw.c_str(), 0, true)) {
      p.fail("handshake");
      return;
    }
    p.expect_prefix("1000 OK: ");
    command(p, "", "");
    in_session = records_named("*Console*");
  });
  EXPECT_EQ(during_handshake, 0);
  EXPECT_EQ(in_session, 1);
  EXPECT_EQ(records_named("*Console*"), 0);
}

// At shut-down a session waiting for its next command is ended before the
// configuration it reads is freed.
TEST_F(ConsoleTest, ShutDownEndsAnIdleSession) {
  std::string dir_pw = ((DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr))->password;
  std::atomic<bool> logged_in{false};
  ScriptedPeer peer;
  peer.start([&](ScriptedPeer& p) {
    login(p, "*UserAgent*", dir_pw.c_str());
    logged_in = true;
    p.next();  // idle until the Director closes
  });
  BSOCK* dir_side = peer.release_director();
  std::atomic<bool> ended{false};
  std::thread session([&] {
    handle_UA_client_request(dir_side);
    ended = true;
  });
  for (int i = 0; i < 200 && !logged_in; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logged_in);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session waits in its read
  EXPECT_TRUE(end_ua_sessions(5000));
  for (int i = 0; i < 100 && !ended; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);  // only the return of the session's thread was left
  peer.join();
  session.join();
  EXPECT_TRUE(peer.failures().empty()) << peer.failures()[0];
}

// The shut-down's wait ends only once a session's clean-up is through (it
// frees records the configuration's end must not outlive), not when its
// connection has gone: here the clean-up cannot end while the test holds the
// job record chain that it needs, so the wait runs out.
TEST_F(ConsoleTest, ShutDownWaitsForASessionsCleanUp) {
  std::string dir_pw = ((DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr))->password;
  std::atomic<bool> logged_in{false};
  ScriptedPeer peer;
  peer.start([&](ScriptedPeer& p) {
    login(p, "*UserAgent*", dir_pw.c_str());
    logged_in = true;
    p.next();  // idle until the Director closes
  });
  BSOCK* dir_side = peer.release_director();
  std::atomic<bool> ended{false};
  std::thread session([&] {
    handle_UA_client_request(dir_side);
    ended = true;
  });
  for (int i = 0; i < 200 && !logged_in; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logged_in);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session waits in its read
  lock_jcr_chain();
  const bool over_early = end_ua_sessions(500);
  const bool ended_early = ended;
  unlock_jcr_chain();
  EXPECT_FALSE(over_early);
  EXPECT_FALSE(ended_early);
  EXPECT_TRUE(end_ua_sessions(5000));
  session.join();
  peer.join();
  EXPECT_TRUE(peer.failures().empty()) << peer.failures()[0];
}

TEST_F(ConsoleTest, NamedConsoleRunsOnlyAllowedWords) {
  std::string pw = ops->password;
  run_session([&](ScriptedPeer& p) {
    login(p, "ops", pw.c_str());
    status_cancelled(p, "status");
    status_cancelled(p, "STATUS");
    status_cancelled(p, "stat");  // the right is the selected word's
    command(p, "list", "list: is an invalid command.\n");
    quit(p, "quit");
  });
}

TEST_F(ConsoleTest, QuitIsAlwaysAllowedAsTyped) {
  std::string pw = bare->password;
  run_session([&](ScriptedPeer& p) {
    login(p, "bare", pw.c_str());
    command(p, "q", "q: is an invalid command.\n");
    command(p, "QUIT", "QUIT: is an invalid command.\n");
    quit(p, "quit");
  });
}

TEST_F(ConsoleTest, WaitingMessagesAreNoticedOnceAndOnlyWhenAllowed) {
  console_msg_pending = true;
  std::string dir_pw = ((DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr))->password;
  run_session([&](ScriptedPeer& p) {
    login(p, "*UserAgent*", dir_pw.c_str());
    p.send("py");
    p.expect("Nothing done.\n");
    p.expect("You have messages.\n");
    p.expect_signal(NETSIG_EOD);
    command(p, "py", "Nothing done.\n");  // already notified
  });
  std::string pw = ops->password;
  run_session([&](ScriptedPeer& p) {
    login(p, "ops", pw.c_str());
    status_cancelled(p, "status");  // no "messages" in its list: no notice
  });
  console_msg_pending = false;
}

TEST_F(ConsoleTest, CommandTableIsComplete) {
  EXPECT_EQ(num_commands, 41);
  EXPECT_STREQ(commands[0].key, "add");
  EXPECT_STREQ(commands[num_commands - 1].key, "wait");
}

// The defaults of a Storage are one message a line, the further devices
// each a message of their own; "gui on|off" switches the session's control
// record with its context.
TEST_F(ConsoleTest, DefaultsMessagesAndTheGuiSwitch) {
  std::string dir_pw = ((DIRECTOR*)GetNextRes(DIR_RES_DIRECTOR, nullptr))->password;
  std::vector<std::string> defaults;
  int gui_on = -1, gui_off = -1;
  run_session([&](ScriptedPeer& p) {
    login(p, "*UserAgent*", dir_pw.c_str());
    p.send(".defaults storage=twin");
    for (std::string m; !(m = p.next()).empty();) defaults.push_back(m);
    command(p, "gui on", "");
    gui_on = records_in_gui_mode();
    command(p, "gui off", "");
    gui_off = records_in_gui_mode();
    quit(p, "quit");
  });
  EXPECT_EQ(defaults, (std::vector<std::string>{"storage=twin", "address=127.0.0.1", "enabled=1", "media_type=File",
                                                "sdport=9103", "device=dev1", ",dev2"}));
  EXPECT_EQ(gui_on, 1);
  EXPECT_EQ(gui_off, 0);
}

}  // namespace
