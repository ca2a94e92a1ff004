// Console sessions through the Director's console port with the test console: logins, dispatch and the Command list.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleSession : public ConsoleE2e {};

TEST_F(ConsoleSession, CommandListRightsAreTheSelectedTableWords) {
  std::string why;
  ASSERT_TRUE(start_director("", "", {}, &why)) << why;
  struct Case {
    const char* console;
    const char* typed;
    const char* answer;  // the first line of the answer
  };
  const Case cases[] = {
      {"ops", "rest", "No Restore Job Resource found in wyvorn-dir.conf.\n"},  // "restore" in the list lets "rest" run it
      {"ops", "st", "Status available for:\n"},
      {"ops", "re", "No Restore Job Resource found in wyvorn-dir.conf.\n"},    // "re" selects restore, which ops may run
      {"ops", "label", "label: is an invalid command.\n"},
      {"viewer", "re", "re: is an invalid command.\n"},     // "re" in a list never grants restore
      {"viewer", "rel", "rel: is an invalid command.\n"},   // ... nor relabel, release, reload
      {"viewer", "reload", "reload: is an invalid command.\n"},
      {"viewer", "release", "release: is an invalid command.\n"},
      {"bare", "status", "status: is an invalid command.\n"},
      {"", "rest", "No Restore Job Resource found in wyvorn-dir.conf.\n"},    // the default console has every right
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.console) + " " + c.typed);
    std::string out = console({c.typed}, c.console);
    EXPECT_EQ(out.substr(0, 9), "1000 OK: ") << out;
    EXPECT_NE(out.find(std::string("\n") + c.answer), std::string::npos) << out;
  }
  // A wrong password is refused without running anything.
  std::string refused = console({"--password", "wrong", "status"}, "");
  EXPECT_NE(refused.find("[console exit 1]"), std::string::npos) << refused;
}

}  // namespace

// A named console that authenticated while every session slot was taken
// waits for one; a reload meanwhile replaces the configuration it logged in
// with. That configuration stays until the waiting session ends: the older
// sessions end first, then the waiting one runs its commands (the Director
// runs under the sanitizers, which the fixture's tear-down reads).
TEST_F(ConsoleSession, AReloadKeepsTheConsoleOfASessionWaitingForASlot) {
  std::string why;
  ASSERT_TRUE(start_director("", "", {}, &why)) << why;
  std::vector<std::unique_ptr<LiveConsole>> older;
  for (int i = 0; i < 10; i++) {
    const std::string files = w_ + "/older" + std::to_string(i);
    mkdir(files.c_str(), 0700);
    older.push_back(std::make_unique<LiveConsole>(files, dir_port_, ""));
    older.back()->send("version");
    ASSERT_TRUE(older.back()->wait_output("Version: ", 20, 2)) << older.back()->output();
  }
  LiveConsole waiting(w_, dir_port_, "ops");
  ASSERT_TRUE(waiting.wait_output("1000 OK: ", 20)) << waiting.output();
  waiting.send("version");
  // It has no slot: its command waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(waiting.wait_output("Version: ", 0, 2)) << waiting.output();

  older[0]->send("reload");
  older[0]->send("version");
  ASSERT_TRUE(older[0]->wait_output("Version: ", 20, 3)) << older[0]->output();
  for (auto& session : older) EXPECT_EQ(session->finish(10), 0);
  older.clear();

  EXPECT_TRUE(waiting.wait_output("Version: ", 20, 2)) << waiting.output();
  waiting.send("time");
  waiting.send("label");
  EXPECT_TRUE(waiting.wait_output("label: is an invalid command.\n", 20)) << waiting.output();
  EXPECT_EQ(waiting.finish(10), 0);
}
