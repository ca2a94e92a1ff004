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
