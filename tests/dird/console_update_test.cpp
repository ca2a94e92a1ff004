// The update command through the console port on a seeded catalog: each volume field by keyword and by menu, values refused whole, the Pool list.
#include "tests/dird/console_catalog_fixture.h"

namespace {

using namespace e2e;

class ConsoleUpdate : public ConsoleCatalog {};

TEST_F(ConsoleUpdate, EachVolumeFieldByKeyword) {
  start_seeded();
  struct Case {
    const char* args;      // after "update volume=Full-A "
    const char* field;     // Media column
    const char* stored;    // its value afterwards
    const char* answer;    // text expected on the console
  } cases[] = {
      {"VolStatus=full", "VolStatus", "Full", "New Volume status is: Full\n"},
      {"VolStatus=Purged", "VolStatus", "Full", "Invalid VolStatus specified: Purged\n"},
      {"VolRetention=10d", "VolRetention", "864000", "New retention period is: 10 days"},
      {"VolRetention=soon", "VolRetention", "864000", "Invalid retention period specified: soon\n"},
      {"VolUse=2h", "VolUseDuration", "7200", "New use duration is: 2 hours"},
      {"MaxVolJobs=007", "MaxVolJobs", "7", "New max jobs is: 7\n"},
      {"MaxVolJobs=5x", "MaxVolJobs", "7", "Invalid max. jobs value: 5x\n"},
      {"MaxVolJobs=4294967296", "MaxVolJobs", "7", "Invalid max. jobs value: 4294967296\n"},
      {"MaxVolJobs=-1", "MaxVolJobs", "7", "Invalid max. jobs value: -1\n"},
      {"MaxVolFiles=12", "MaxVolFiles", "12", "New max files is: 12\n"},
      {"MaxVolFiles=1e3", "MaxVolFiles", "12", "Invalid max. files value: 1e3\n"},
      {"MaxVolBytes=2k", "MaxVolBytes", "2048", "New Max bytes is: 2048\n"},
      {"MaxVolBytes=2q", "MaxVolBytes", "2048", "Invalid max. bytes specification: 2q\n"},
      {"Recycle=no", "Recycle", "0", "New Recycle flag is: no\n"},
      {"Recycle=perhaps", "Recycle", "0", "Invalid value. It must be yes or no.\n"},
      {"InChanger=yes", "InChanger", "1", "New InChanger flag is: yes\n"},
      {"Slot=5", "Slot", "5", "New Slot is: 5\n"},
      {"Slot=6;", "Slot", "5", "Invalid slot number: 6;\n"},
      {"Enabled=no", "Enabled", "0", "New Enabled is: 0\n"},
  };
  for (const Case& c : cases) {
    std::string out = console({std::string("update volume=Full-A ") + c.args});
    EXPECT_TRUE(has(out, c.answer)) << c.args << "\n" << out;
    EXPECT_EQ(media_field("Full-A", c.field), c.stored) << c.args << "\n" << out;
  }

  // A slot above the pool's maximum volume count is refused.
  exec("UPDATE Pool SET MaxVols=3 WHERE Name='Full'");
  std::string out = console({"update volume=Full-A Slot=4"});
  EXPECT_TRUE(has(out, "Invalid slot, it must be between 0 and MaxVols=3\n")) << out;
  EXPECT_EQ(media_field("Full-A", "Slot"), "5");

  // Moving to another pool keeps both pools' counts.
  out = console({"update volume=Full-A Pool=Other"});
  EXPECT_TRUE(has(out, "New Pool is: Other\n")) << out;
  EXPECT_EQ(media_field("Full-A", "PoolId"), other_);
  EXPECT_EQ(query("SELECT NumVols FROM Pool WHERE Name='Full'")[0][0], "1");
  EXPECT_EQ(query("SELECT NumVols FROM Pool WHERE Name='Other'")[0][0], "2");

  // Defaults from the pool: one volume, then every volume of a pool.
  exec("UPDATE Pool SET MaxVolJobs=42, MaxVolFiles=43 WHERE Name='Other'");
  out = console({"update volume=Full-A FromPool=yes"});
  EXPECT_TRUE(has(out, "Volume defaults updated from \"Other\" Pool record.\n")) << out;
  EXPECT_EQ(media_field("Full-A", "MaxVolJobs"), "42");
  out = console({"update volume AllFromPool=x", "2"});
  EXPECT_TRUE(has(out, "All Volume defaults updated from Pool record.\n")) << out;
  EXPECT_FALSE(has(out, "Enter MediaId or Volume name")) << out;
  EXPECT_EQ(media_field("Other-A", "MaxVolFiles"), "43");

  out = console({"update pool=Full"});
  EXPECT_TRUE(has(out, "Pool DB record updated from resource.\n")) << out;
  // The slots form reaches the Storage daemon (a file device has no changer).
  out = console({"update slots"});
  EXPECT_TRUE(has(out, "is not an autochanger.\n")) << out;
  EXPECT_TRUE(has(out, "No slots in changer to scan.\n")) << out;
}

TEST_F(ConsoleUpdate, MenusAndThePoolList) {
  start_seeded();
  // Volume Files raised by two asks first; "no" changes nothing.
  std::string out = console({"update volume=Full-A", "10", "2", "no", "15"});
  EXPECT_TRUE(has(out, "Normally, you should only increase Volume Files by one!\n")) << out;
  EXPECT_TRUE(has(out, "Selection terminated.\n")) << out;
  EXPECT_EQ(media_field("Full-A", "VolFiles"), "0");
  out = console({"update volume=Full-A", "10", "1", "15"});
  EXPECT_TRUE(has(out, "New Volume Files is: 1\n")) << out;
  EXPECT_EQ(media_field("Full-A", "VolFiles"), "1");

  // "Recycle" is offered only for a purged volume.
  out = console({"update volume=Full-A", "1", "."});
  EXPECT_TRUE(has(out, "Possible Values are:\n")) << out;
  EXPECT_FALSE(has(out, ": Recycle\n")) << out;
  exec("UPDATE Media SET VolStatus='Purged' WHERE VolumeName='Full-A'");
  out = console({"update volume=Full-A", "1", "7"});
  EXPECT_TRUE(has(out, ": Recycle\n")) << out;
  EXPECT_EQ(media_field("Full-A", "VolStatus"), "Recycle") << out;

  // Maximum jobs through the menu, and the top menu.
  out = console({"update", "1", "4", "1", "Full-A", "9", "15"});
  EXPECT_TRUE(has(out, "Update choice:\n")) << out;
  EXPECT_TRUE(has(out, "Current max jobs is: 0\n")) << out;
  EXPECT_TRUE(has(out, "New max jobs is: 9\n")) << out;
  EXPECT_EQ(media_field("Full-A", "MaxVolJobs"), "9");

  // A volume named by the restricted console must lie in one of its pools.
  out = console({"update volume=Other-A VolStatus=Full"}, "clerk");
  EXPECT_TRUE(has(out, "No access to Pool \"Other\"\n")) << out;
  EXPECT_EQ(media_field("Other-A", "VolStatus"), "Append");
  out = console({"update volume=Full-B VolStatus=Used"}, "clerk");
  EXPECT_TRUE(has(out, "New Volume status is: Used\n")) << out;
  out = console({"update volume=Full-B Pool=Other"}, "clerk");
  EXPECT_TRUE(has(out, "No access to Pool \"Other\"\n")) << out;
  EXPECT_FALSE(has(out, "New Pool is")) << out;
  EXPECT_EQ(media_field("Full-B", "PoolId"), full_);
}

// The menu shows a volume and waits for the operator's answer; a job that
// writes the volume meanwhile keeps what it wrote: the answer changes only
// its own column. Moving the volume keeps both pools' counts, also when a
// volume was labelled into the old pool meanwhile.
TEST_F(ConsoleUpdate, MenuAnswersKeepWhatAJobWroteMeanwhile) {
  start_seeded();
  struct Case {
    const char* item;    // menu number
    const char* prompt;  // the question the session waits at
    const char* answer;
    const char* field;   // the column the answer sets
    const char* stored;
  } cases[] = {
      {"8", "Enter new Slot: ", "7", "Slot", "7"},
      {"9", "Set InChanger flag? yes/no: ", "yes", "InChanger", "1"},
      {"14", "Enter new Enabled: ", "2", "Enabled", "2"},
  };
  const char* written[][2] = {{"VolBytes", "5000"}, {"VolJobs", "2"}, {"VolFiles", "3"}, {"VolStatus", "Full"},
                              {"LastWritten", "2026-02-03 04:05:06"}};
  int round = 0;
  for (const Case& c : cases) {
    exec("UPDATE Media SET VolBytes=100,VolJobs=1,VolFiles=1,VolStatus='Append',LastWritten=NULL "
         "WHERE VolumeName='Full-A'");
    const std::string files = w_ + "/live" + std::to_string(round++);
    mkdir(files.c_str(), 0700);
    LiveConsole live(files, dir_port_, "");
    live.send("update volume=Full-A");
    live.send(c.item);
    ASSERT_TRUE(live.wait_output(c.prompt, 20)) << live.output();
    exec("UPDATE Media SET VolBytes=5000,VolJobs=2,VolFiles=3,VolStatus='Full',LastWritten='2026-02-03 04:05:06' "
         "WHERE VolumeName='Full-A'");
    live.send(c.answer);
    live.send("15");
    EXPECT_TRUE(live.wait_output("Selection terminated.\n", 20)) << live.output();
    live.finish(10);
    EXPECT_EQ(media_field("Full-A", c.field), c.stored) << c.item << "\n" << live.output();
    for (auto& [field, value] : written) EXPECT_EQ(media_field("Full-A", field), value) << c.item << " " << field;
  }

  LiveConsole live(w_, dir_port_, "");
  live.send("update volume=Full-A");
  live.send("11");
  ASSERT_TRUE(live.wait_output("Enter new Pool name: ", 20)) << live.output();
  exec("INSERT INTO Media (VolumeName,MediaType,PoolId,VolStatus) VALUES ('Full-C','File'," + full_ + ",'Append')");
  exec("UPDATE Pool SET NumVols=NumVols+1,MaxVolJobs=9 WHERE PoolId=" + full_);
  live.send("Other");
  EXPECT_TRUE(live.wait_output("New Pool is: Other\n", 20)) << live.output();
  live.finish(10);
  EXPECT_EQ(query("SELECT NumVols FROM Pool WHERE Name='Full'")[0][0], "2");
  EXPECT_EQ(query("SELECT NumVols FROM Pool WHERE Name='Other'")[0][0], "2");
  EXPECT_EQ(query("SELECT MaxVolJobs FROM Pool WHERE Name='Full'")[0][0], "9");
  EXPECT_EQ(media_field("Full-A", "VolBytes"), "5000");
}

}  // namespace
