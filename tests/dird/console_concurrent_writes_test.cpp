// Console catalog commands run beside a slow backup: the job's volume keeps what the job wrote, a volume in use stays, the pool's count stays the number of its volumes.
#include "tests/dird/console_catalog_fixture.h"

namespace {

using namespace e2e;

class ConsoleConcurrentWrites : public ConsoleCatalog {
 protected:
  // The columns of the volume that a job writes.
  std::vector<std::string> job_columns(const std::string& vol) {
    auto rows = query("SELECT VolBytes,VolJobs,VolFiles,VolStatus,LastWritten FROM Media WHERE VolumeName='" + vol + "'");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  }
};

TEST_F(ConsoleConcurrentWrites, ASlowBackupKeepsItsVolumeAndTheCounts) {
  std::string why;
  // The File daemon pauses after every data message: the job runs for some
  // seconds after its volume is labelled.
  ASSERT_TRUE(start_director("", kCatalogConsoles, {"--delay-ms", "1000"}, &why)) << why;
  std::string out = console({"run job=E2eJob yes"});
  const std::string id = queued_jobid(out);
  ASSERT_FALSE(id.empty()) << out;
  std::string vol;
  ASSERT_TRUE(wait_for(
      [&] {
        auto rows = query("SELECT VolumeName FROM Media WHERE VolBytes>0");
        if (rows.size() == 1) vol = rows[0][0];
        return !vol.empty();
      },
      30))
      << read_file(w_ + "/dir.log");
  const std::string full = pool_id("Full");

  // Three sessions show the volume in the update menu and wait for their
  // answers while the job writes.
  struct Item {
    const char* number;
    const char* prompt;
    const char* answer;
    const char* done;
  } items[] = {
      {"8", "Enter new Slot: ", "5", "New Slot is: 5\n"},
      {"9", "Set InChanger flag? yes/no: ", "no", "New InChanger flag is: 0\n"},
      {"14", "Enter new Enabled: ", "1", "New Enabled is: 1\n"},
  };
  std::vector<std::unique_ptr<LiveConsole>> sessions;
  for (const Item& item : items) {
    const std::string files = w_ + "/item" + item.number;
    mkdir(files.c_str(), 0700);
    sessions.push_back(std::make_unique<LiveConsole>(files, dir_port_, ""));
    sessions.back()->send("update volume=" + vol);
    sessions.back()->send(item.number);
  }
  for (size_t i = 0; i < sessions.size(); i++) {
    ASSERT_TRUE(sessions[i]->wait_output(items[i].prompt, 20)) << sessions[i]->output();
  }

  // The volume being written is not deleted; add and label count what they make.
  out = console({"delete volume=" + vol, "yes"});
  EXPECT_TRUE(has(out, "Volume \"" + vol + "\" is in use by a running job and cannot be deleted.\n")) << out;
  out = console({"add pool=Full storage=File", "0", "Added1"});
  EXPECT_TRUE(has(out, "1 Volumes created in pool Full\n")) << out;
  out = console({"label storage=File volume=Lab1 pool=Full"});
  const std::string status = job_status(id);
  ASSERT_TRUE(status == "C" || status == "R") << status << ": the job ended before the commands were through\n"
                                              << read_file(w_ + "/dir.log");
  EXPECT_FALSE(job_columns(vol).empty());

  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  EXPECT_EQ(job_status(id), "T") << read_file(w_ + "/dir.log");
  const std::vector<std::string> written = job_columns(vol);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[1], "1");  // VolJobs

  // The answers come after the job's last write to the volume.
  for (size_t i = 0; i < sessions.size(); i++) {
    sessions[i]->send(items[i].answer);
    sessions[i]->send("15");
    EXPECT_TRUE(sessions[i]->wait_output(items[i].done, 20)) << sessions[i]->output();
    EXPECT_TRUE(sessions[i]->wait_output("Selection terminated.\n", 20)) << sessions[i]->output();
    EXPECT_EQ(sessions[i]->finish(10), 0);
  }
  EXPECT_EQ(job_columns(vol), written);
  EXPECT_EQ(media_field(vol, "Slot"), "5");
  EXPECT_EQ(media_field(vol, "InChanger"), "0");
  EXPECT_EQ(query("SELECT NumVols FROM Pool WHERE PoolId=" + full)[0][0],
            std::to_string(query("SELECT MediaId FROM Media WHERE PoolId=" + full).size()))
      << query("SELECT VolumeName FROM Media").size();
}

}  // namespace
