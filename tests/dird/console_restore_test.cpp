// The restore command through the console port on a catalog seeded by a real backup: selection by JobId and by the tree, and the console's rights on every path.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleRestore : public ConsoleE2e {
 protected:
  bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
  // A Restore job, and a console that may restore only through it, to
  // e2e-fd and below one folder.
  std::string resources() const {
    return "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n}\n"
           "Console {\n Name = restorer\n Password = \"restorer-pw\"\n CommandACL = restore, run\n"
           " JobACL = RestoreFiles\n ClientACL = e2e-fd\n StorageACL = File\n PoolACL = Full\n FileSetACL = Tree\n"
           " CatalogACL = *all*\n WhereACL = \"" + dir_ + "/ok\"\n}\n";
  }
};

TEST_F(ConsoleRestore, SelectionsBootstrapAndRights) {
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string backup = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(backup), "T") << read_file(w_ + "/dir.log");
  const size_t files = query("SELECT FileId FROM File WHERE JobId=" + backup).size();
  ASSERT_GT(files, 0u);

  // A whole job, no questions.
  std::string out = console({"restore jobid=" + backup + " all done yes where=" + dir_ + "/ok"});
  EXPECT_TRUE(has(out, "You have selected the following JobId: " + backup + "\n")) << out;
  EXPECT_TRUE(has(out, "files inserted into the tree and marked for extraction.\n")) << out;
  EXPECT_TRUE(has(out, "Bootstrap records written to " + w_ + "/")) << out;
  EXPECT_TRUE(has(out, "\n" + std::to_string(files) + " files selected to be restored.\n\n")) << out;
  EXPECT_FALSE(queued_jobid(out).empty()) << out;
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");

  // Through the tree: one folder marked, then the run refused at its question.
  out = console({"restore jobid=" + backup + "," + backup, "cd \"" + dir_ + "/data/sub dir\"", "mark *", "count", "dir",
                 "done", "no"});
  EXPECT_TRUE(has(out, "You are now entering file selection mode")) << out;
  EXPECT_TRUE(has(out, "cwd is: " + dir_ + "/data/sub dir/\n")) << out;
  EXPECT_TRUE(has(out, "3 files marked.\n")) << out;  // deep, er, leaf
  EXPECT_TRUE(has(out, "drwx")) << out;                 // attributes of "deep" from the catalog
  EXPECT_TRUE(has(out, " files selected to be restored.\n")) << out;
  EXPECT_TRUE(has(out, "OK to run? (yes/mod/no): ")) << out;
  EXPECT_FALSE(has(out, "Job queued.")) << out;

  // The operator leaves (the input ends) during file selection: nothing runs.
  out = console({"restore jobid=" + backup, "mark *"});
  EXPECT_TRUE(has(out, "Restore not done.\n")) << out;
  EXPECT_FALSE(has(out, "Bootstrap records written")) << out;

  struct Refusal {
    const char* what;
    std::string line;
    const char* console;
    std::string answer;
  } refusals[] = {
      {"a JobId that is no number", "restore jobid=" + backup + "x all done", "", "Invalid JobId in list.\n"},
      {"one bad element", "restore jobid=" + backup + ",1;2 all done", "", "Invalid JobId in list.\n"},
      {"a job the Job list refuses", "restore jobid=" + backup + " all done", "restorer",
       "No authorization for JobId=" + backup + " (Job \"E2eJob\"). Not selected.\nNo Jobs selected.\n"},
      {"a where outside the Where list", "restore jobid=" + backup + " all done where=/etc", "restorer",
       "Forbidden \"where\" specified.\n"},
      {"a client outside the Client list", "restore file=/etc/passwd client=other-fd", "restorer",
       "No authorization for Client \"other-fd\"\n"},
      {"a list file without the SQL right", "restore file=</etc/passwd client=e2e-fd", "restorer",
       "SQL query not authorized.\n"},
      {"a table without the SQL right", "restore file=?File client=e2e-fd", "restorer", "SQL query not authorized.\n"},
      {"a list file outside the working directory", "restore file=</etc/passwd client=e2e-fd", "",
       "File /etc/passwd must be a file name in the working directory.\n"},
      {"a bootstrap outside the working directory",
       "restore jobid=" + backup + " all done bootstrap=" + dir_ + "/x.bsr", "",
       "must be a file name in the working directory"},
      {"an unknown keyword", "restore jobid=" + backup + " frobnicate", "", "Unknown keyword: frobnicate\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    out = console({r.line}, r.console);
    EXPECT_TRUE(has(out, r.answer)) << out;
    EXPECT_FALSE(has(out, "Job queued.")) << out;
  }
  EXPECT_NE(access((dir_ + "/x.bsr").c_str(), F_OK), 0);

  // A quote in a client's catalog name stays inside the name: it cannot add
  // a where (or any other keyword) to the Restore job's run.
  query("INSERT INTO Client (Name) VALUES ('e2e-fd\" where=\"/etc')");
  ASSERT_EQ(query("SELECT ClientId FROM Client").size(), 2u);
  out = console({"restore jobid=" + backup + " all done", "2", "no"});
  EXPECT_TRUE(has(out, "files selected to be restored.")) << out;
  EXPECT_TRUE(has(out, "Client \"e2e-fd\" where=\"/etc\" not found.\n")) << out;
  EXPECT_FALSE(has(out, "Where:      /etc")) << out;
  EXPECT_FALSE(has(out, "Job queued.")) << out;
}

// A Full and an Incremental: "select" finds both for the latest state, and
// a date before the Incremental finds the Full alone.
TEST_F(ConsoleRestore, SelectFindsTheFullAndItsIncrementals) {
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string full = queued_jobid(console({"run job=E2eJob level=Full yes"}));
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(full), "T") << read_file(w_ + "/dir.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // a later start time, to the second
  write_file(dir_ + "/data/changed.txt", "new");
  const std::string incr = queued_jobid(console({"run job=E2eJob level=Incremental yes"}));
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(incr), "T") << read_file(w_ + "/dir.log");
  const std::string between = query("SELECT StartTime FROM Job WHERE JobId=" + incr)[0][0];
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // "now" lies after the Incremental's start

  std::string out = console({"restore select current client=e2e-fd fileset=Tree all done", "no"});
  EXPECT_TRUE(has(out, "You have selected the following JobIds: " + full + "," + incr + "\n")) << out;
  EXPECT_TRUE(has(out, "2 Jobs, ")) << out;
  out = console({"restore before=\"" + between + "\" select client=e2e-fd fileset=Tree all done", "no"});
  EXPECT_TRUE(has(out, "You have selected the following JobId: " + full + "\n")) << out;
  // The menu: the most recent backup of a client, then the tree's "done".
  out = console({"restore client=e2e-fd fileset=Tree", "5", "mark *", "done", "no"});
  EXPECT_TRUE(has(out, "To select the JobIds, you have the following choices:\n")) << out;
  EXPECT_TRUE(has(out, "You have selected the following JobIds: " + full + "," + incr + "\n")) << out;
  EXPECT_TRUE(has(out, " files selected to be restored.\n")) << out;
}

// A backslash in a Unix file name is part of the name, not a separator.
TEST_F(ConsoleRestore, AFileNamedWithABackslashIsFound) {
  write_file(dir_ + "/data/back\\slash.dat", "backslash\n");
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  const std::string backup = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(backup), "T") << read_file(w_ + "/dir.log");
  std::string out = console({"restore file=" + dir_ + "/data/back\\slash.dat client=e2e-fd", "no"});
  EXPECT_FALSE(has(out, "No database record found")) << out;
  EXPECT_TRUE(has(out, "\n1 file selected to be restored.\n\n")) << out;
}

}  // namespace
