// Daemon commands through the console port: setdebug and estimate against the test File daemon, the Storage daemon relays.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

// Checks commands that the Director passes on to the other daemons, using tables of console
// sessions and the text each should or should not print. Each test starts one Director with the
// resources from more, and check_cases then runs its table in order against those same daemons.
// The setdebug test also reads the File daemon's log afterwards, to see what really arrived there.
class ConsoleDaemon : public ConsoleE2e {
 protected:
  // A second Storage resource for the same Storage daemon, and a console
  // that may use both Storages and the one reachable Client.
  std::string more() const {
    // The port, password and device are those of the daemon behind File, so only the resource name
    // differs. This lets the tests tell one daemon from two resources, and gives the Storage menu
    // a second entry.
    return "Storage {\n Name = File2\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
           "\n Password = \"sd-pw-71\"\n Device = FileStorage\n Media Type = File\n}\n"
           "Console {\n Name = dbg\n Password = \"dbg-pw\"\n CommandACL = setdebug, mount\n"
           " StorageACL = File, File2\n ClientACL = e2e-fd\n CatalogACL = *all*\n}\n";
  }
};

// An empty console name means the default console. The first input is the command, and any others
// answer its prompts in turn.
struct Case {
  const char* console;
  std::vector<std::string> input;
  std::vector<std::string> shown;      // in this order
  std::vector<std::string> not_shown;
};

// The session is run through a callback because console is a protected member of the fixture,
// which a free function cannot call.
void check_cases(const std::vector<Case>& cases,
                 const std::function<std::string(const Case&)>& run) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.console) + ": " + c.input[0]);
    std::string out = run(c);
    // The search resumes just after the last match, which is what enforces the order. A missing
    // text leaves the position alone, so the texts after it are still checked.
    size_t at = 0;
    for (const std::string& text : c.shown) {
      size_t found = out.find(text, at);
      EXPECT_NE(found, std::string::npos) << "missing, in order: " << text << "\n" << out;
      if (found != std::string::npos) at = found + text.size();
    }
    // These are looked for in the whole output, whatever their position.
    for (const std::string& text : c.not_shown) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

TEST_F(ConsoleDaemon, SetdebugReachesEachDaemonOnce) {
  std::string why;
  ASSERT_TRUE(start_director("", more(), {}, &why)) << why;
  const std::string sd = "Connecting to Storage daemon File at 127.0.0.1:" + std::to_string(sd_port_) + "\n";
  // Level 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; like -1, it must lead to a
  // new prompt instead. In the last case fd= does not select a client, so ops gets the only one
  // its list allows.
  const std::vector<Case> cases = {
      {"", {"setdebug level=200 dir"}, {}, {"Connecting"}},
      {"", {"setdebug level=5 trace=0 client=e2e-fd"}, {"Connecting to Client e2e-fd at 127.0.0.1:", "2000 OK setdebug=5\n"}, {}},
      {"", {"setdebug level=7 storage=File"}, {sd, "3000 OK setdebug=7\n"}, {}},
      {"", {"setdebug level=-1 dir", "."}, {"Enter new debug level: ."}, {"Connecting"}},
      {"", {"setdebug level=4294967297 dir", "8"}, {"Enter new debug level: 8"}, {}},
      {"", {"setdebug level=1 trace=x dir"}, {"Invalid trace value: x\n"}, {}},
      {"", {"setdebug level=9", "2", "1"}, {"Available daemons are: \n     1: Director\n     2: Storage\n     3: Client\n     4: All\n",
                                         "Select daemon type to set debug level (1-4): 2\n",
                                         "The defined Storage resources are:\n", "Connecting to Storage daemon File at",
                                         "3000 OK setdebug=9\n"}, {}},
      // Two Storages on one daemon: it is told once; only the allowed Client.
      {"dbg", {"setdebug level=3 trace=1 all"}, {sd, "3000 OK setdebug=3\n", "Connecting to Client e2e-fd", "2000 OK setdebug=3\n"},
       {"Storage daemon File2", "other-fd"}},
      {"ops", {"setdebug level=2 client=other-fd"}, {"No authorization for Client \"other-fd\"\n"}, {"Connecting"}},
      {"ops", {"setdebug level=2 fd=other-fd"}, {"Automatically selected Client: e2e-fd\n", "2000 OK setdebug=2\n"}, {"other-fd"}},
  };
  check_cases(cases, [&](const Case& c) { return console(c.input, c.console); });
  // Read after all the cases have run, so it holds the requests of the whole table.
  std::string fd_log = read_file(w_ + "/fd.log");
  EXPECT_NE(fd_log.find("<Director: setdebug=5 trace=0\n"), std::string::npos) << fd_log;
  // This request comes from the dbg case with "all", the only one that uses level 3.
  EXPECT_NE(fd_log.find("<Director: setdebug=3 trace=1\n"), std::string::npos) << fd_log;
  // A second conversation would raise the count to 4.
  EXPECT_EQ(count(fd_log, "setdebug=3"), 2u) << fd_log;  // the line and its answer: one conversation
}

TEST_F(ConsoleDaemon, EstimateAndDeviceRelays) {
  std::string why;
  ASSERT_TRUE(start_director("", more(), {}, &why)) << why;
  // The relayed answers listed here start with 39, so the absence of "\n39" shows that a refused
  // mount got no answer from the Storage daemon. Slot 4294967297 is 2^32 + 1 and must not be taken
  // as slot 1. An unknown level is reported, but the estimate still runs. The successful ops case
  // shows that the refusals before it come from the named resources, not from the command. In the
  // dbg case, answer 2 picks File2, which leads to the same device.
  const std::vector<Case> cases = {
      {"", {"estimate job=E2eJob"}, {"Connecting to Client e2e-fd at 127.0.0.1:", "2000 OK estimate files=8 bytes=700033\n"},
       {dir_ + "/data/big.bin"}},
      {"", {"estimate job=E2eJob listing"}, {dir_ + "/data/big.bin\n", dir_ + "/data/sub dir/deep/er/leaf\n",
                                             "2000 OK estimate files=8 bytes=700033\n"}, {}},
      {"", {"estimate E2eJob client=e2e-fd fileset=Tree"}, {"2000 OK estimate files=8"}, {}},
      {"", {"estimate client=e2e-fd fileset=Tree"}, {"No job specified.\n"}, {"Connecting"}},
      {"", {"estimate job=E2eJob level=Bogus"}, {"Level Bogus not valid.\n", "2000 OK estimate"}, {}},
      {"ops", {"estimate job=Secret"}, {"No authorization for Job \"Secret\"\n"}, {"Connecting"}},
      {"ops", {"estimate job=E2eJob client=other-fd"}, {"No authorization for Client \"other-fd\"\n"}, {"Connecting"}},
      {"ops", {"estimate job=E2eJob fileset=Other"}, {"No authorization for FileSet \"Other\"\n"}, {"Connecting"}},
      {"ops", {"estimate job=E2eJob"}, {"2000 OK estimate files=8"}, {}},
      // The device commands relay the Storage daemon's answer.
      {"", {"mount File"}, {"3906 File device \"FileStorage\" ("}, {}},
      {"", {"unmount storage=File"}, {"3901 Device \"FileStorage\" ("}, {}},
      {"", {"umount File"}, {"3901 Device \"FileStorage\" ("}, {}},
      {"", {"release File"}, {"3921 Device \"FileStorage\" ("}, {}},
      {"", {"mount File File2"}, {"Storage name given twice.\n"}, {"\n39"}},
      {"", {"mount File drive=-1"}, {"Invalid drive number: -1\n"}, {"\n39"}},
      {"", {"mount File slot=4294967297"}, {"Invalid slot number: 4294967297\n"}, {"\n39"}},
      {"dbg", {"mount", "2"}, {"The defined Storage resources are:\n", "Select Storage resource (1-2): 2\n", "3906 File device \"FileStorage\" ("}, {}},
  };
  check_cases(cases, [&](const Case& c) { return console(c.input, c.console); });
}

}  // namespace
