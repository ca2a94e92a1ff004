// Prune and purge commands through the console port on a catalog seeded by real backups: running jobs and their volume are never touched.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsolePrune : public ConsoleE2e {
 protected:
  bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
  size_t file_rows(const std::string& jobid) { return query("SELECT FileId FROM File WHERE JobId=" + jobid).size(); }
};

TEST_F(ConsolePrune, PruneAndPurgeSpareTheRunningJobAndItsVolume) {
  client_extra_ = " AutoPrune = no\n File Retention = 1\n Job Retention = 1\n";
  std::string why;
  // SmallJob backs up one small file: one data message, soon done.
  const std::string small =
      "FileSet {\n Name = Small\n Include {\n  File = \"" + dir_ + "/data/name with blanks.txt\"\n }\n}\n"
      "Job {\n Name = SmallJob\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Small\n"
      " Storage = File\n Messages = Standard\n Pool = Full\n}\n"
      "Console {\n Name = pruner\n Password = \"pruner-pw\"\n CommandACL = purge, prune\n JobACL = SmallJob\n"
      " ClientACL = e2e-fd\n PoolACL = Full\n CatalogACL = *all*\n}\n";
  ASSERT_TRUE(start_director("", small, {"--delay-ms", "4000"}, &why)) << why;
  // Job 1: an ended backup.
  std::string first = queued_jobid(console({"run job=SmallJob yes"}));
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(first), "T") << read_file(w_ + "/dir.log");
  ASSERT_GT(file_rows(first), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  // Job 2 runs, writing the same volume, while the commands below work on
  // the catalog.
  std::string second = queued_jobid(console({"run job=E2eJob yes"}));
  // Once the File daemon sends data, the Storage daemon has the volume.
  ASSERT_TRUE(wait_for([&] { return count(read_file(w_ + "/fd.log"), ">SD: append data") >= 2; }, 30))
      << read_file(w_ + "/dir.log");

  std::string out = console({"purge files jobid=" + second});
  EXPECT_TRUE(has(out, "\nThis command is can be DANGEROUS!!!\n")) << out;
  EXPECT_TRUE(has(out, "JobId " + second + " is running: its records are not purged.\n")) << out;
  out = console({"purge volume=Full-0001"});
  EXPECT_TRUE(has(out, "Volume \"Full-0001\" is in use by a running job and cannot be purged.\n")) << out;
  out = console({"purge jobs client=e2e-fd"});
  EXPECT_TRUE(has(out, "Begin purging jobs from Client \"e2e-fd\"\n")) << out;
  EXPECT_TRUE(has(out, "1 Jobs for client e2e-fd purged from Cat catalog.\n")) << out;  // the ended one
  EXPECT_TRUE(query("SELECT JobId FROM Job WHERE JobId=" + first).empty());
  EXPECT_EQ(query("SELECT JobId FROM Job WHERE JobId=" + second).size(), 1u) << out;
  out = console({"prune files client=e2e-fd yes"});
  EXPECT_TRUE(has(out, "The current File retention period is: 1 sec")) << out;
  EXPECT_EQ(query("SELECT JobId FROM Job WHERE JobId=" + second).size(), 1u) << out;
  // Every check above ran while the second job was running.
  EXPECT_EQ(job_status(second).find_first_of("TEfA"), std::string::npos);

  ASSERT_TRUE(jobs_ended(90)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(second), "T") << read_file(w_ + "/dir.log");
  EXPECT_GT(file_rows(second), 0u);  // nothing of the running job was deleted

  // A job chosen by its JobId passes the Job list.
  out = console({"purge files jobid=" + second}, "pruner");
  EXPECT_TRUE(has(out, "No authorization for Job \"E2eJob\"\n")) << out;
  EXPECT_GT(file_rows(second), 0u);
  out = console({"purge jobs volume=Full-0001 jobid=x"});
  EXPECT_TRUE(has(out, "Invalid JobId: x\n")) << out;
  out = console({"prune jobs client=e2e-fd", "no"});
  EXPECT_TRUE(has(out, "The current Job retention period is: 1 sec\n")) << out;
  EXPECT_TRUE(has(out, "Continue? (yes/mod/no): no\n")) << out;
  EXPECT_EQ(query("SELECT JobId FROM Job WHERE JobId=" + second).size(), 1u) << out;
  out = console({"purge files client=e2e-fd"});
  EXPECT_TRUE(has(out, "1 Files for client \"e2e-fd\" purged from Cat catalog.\n")) << out;
  EXPECT_EQ(file_rows(second), 0u);
  out = console({"purge volume=Full-0001"});
  EXPECT_TRUE(has(out, "1 File on Volume \"Full-0001\" purged from catalog.\n")) << out;
  EXPECT_TRUE(has(out, "There are no more Jobs associated with Volume \"Full-0001\". Marking it purged.\n")) << out;
  auto vol = query("SELECT VolStatus FROM Media WHERE VolumeName='Full-0001'");
  ASSERT_EQ(vol.size(), 1u);
  EXPECT_EQ(vol[0][0], "Purged");
  out = console({"purge volume=Full-0001"});
  EXPECT_TRUE(has(out, "Volume \"Full-0001\" has VolStatus \"Purged\" and cannot be purged.\n"
                       "The VolStatus must be: Append, Full, Used, or Error to be purged.\n")) << out;

  // Choices asked for, and cancelled.
  out = console({"prune", "."});
  EXPECT_TRUE(has(out, "You have the following choices:\n     1: Files\n     2: Jobs\n     3: Volume\n"
                       "Choose item to prune (1-3): .\n")) << out;
  out = console({"purge", "3", "."});
  EXPECT_TRUE(has(out, "Choose item to purge (1-3): 3\n")) << out;
  out = console({"prune volume=Full-0001 yes"});
  EXPECT_TRUE(has(out, "The current Volume retention period is: ")) << out;
}

}  // namespace
