// A console limited to one Job, Client and Pool, aimed through the console port at another client's job, volume and pool: nothing of either client changes, and nothing of the other's is shown or restored.
#include <dirent.h>

#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleAcl : public ConsoleE2e {
 protected:
  static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

  // The device of Vault on the same Storage daemon.
  std::string sd_more() const override {
    return "Device {\n Name = VaultDevice\n Media Type = Vault\n Device Type = File\n Archive Device = \"" + dir_ +
           "/volumes\"\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n RemovableMedia = no\n"
           " AlwaysOpen = no\n}\n";
  }

  // The Storage daemon's row of a Full job in its terminated list.
  static std::string terminated_row(const std::string& jobid) {
    return "\n" + std::string(6 - jobid.size(), ' ') + jobid + "  Full";
  }

  // "operator" may use every catalog command, but only Job E2eJob (and the
  // Restore job RestoreFiles), Client e2e-fd, Pool Full and Storage File.
  // "Hidden" is an Admin job it may not use whose report goes to the
  // console spool; "Vault" a Storage it may not use, with a device of its own.
  std::string resources() const {
    return "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n}\n"
           "Messages {\n Name = ToConsole\n console = all\n}\n"
           "Job {\n Name = Hidden\n Type = Admin\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = ToConsole\n Pool = Full\n}\n"
           "Storage {\n Name = Vault\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
           "\n Password = \"sd-pw-71\"\n Device = VaultDevice\n Media Type = Vault\n}\n"
           "Console {\n Name = operator\n Password = \"operator-pw\"\n"
           " CommandACL = list, llist, purge, prune, delete, update, restore, estimate, run, status, messages,"
           " wait, show, relabel, label, cancel, sqlquery, .status\n"
           " JobACL = E2eJob, RestoreFiles, Nearby, Elsewhere, Fenced\n ClientACL = e2e-fd\n PoolACL = Full\n StorageACL = File\n"
           " FileSetACL = Tree\n CatalogACL = *all*\n WhereACL = \"" + dir_ + "/ok\"\n}\n"
           "Console {\n Name = treeonly\n Password = \"treeonly-pw\"\n CommandACL = status\n JobACL = *all*\n"
           " ClientACL = *all*\n PoolACL = *all*\n StorageACL = *all*\n FileSetACL = Tree\n CatalogACL = *all*\n}\n";
  }

  // Scheduled jobs under names "operator" may use: Nearby its own, Elsewhere
  // for the other client, Fenced of a file set it may not use.
  static std::string scheduled() {
    std::string text = "Schedule {\n Name = Late\n Run = daily at 03:17\n}\n";
    for (const char* job : {"Nearby|e2e-fd|Tree", "Elsewhere|other-fd|Tree", "Fenced|e2e-fd|Other"}) {
      const std::string j = job;
      const size_t a = j.find('|'), b = j.rfind('|');
      text += "Job {\n Name = " + j.substr(0, a) + "\n Type = Admin\n Client = " + j.substr(a + 1, b - a - 1) +
              "\n FileSet = " + j.substr(b + 1) + "\n Storage = File\n Messages = Standard\n Pool = Full\n"
              " Schedule = Late\n}\n";
    }
    return text;
  }

  // Every catalog row either client could lose or see changed.
  std::string catalog_state() {
    std::string text;
    for (const char* sql :
         {"SELECT JobId,Job,Name,ClientId,PoolId,JobStatus,PurgedFiles,JobFiles FROM Job ORDER BY JobId",
          "SELECT JobId,count(*) FROM File GROUP BY JobId ORDER BY JobId",
          "SELECT JobId,MediaId FROM JobMedia ORDER BY JobId,MediaId",
          "SELECT MediaId,VolumeName,PoolId,VolStatus,Enabled,InChanger,Slot,VolRetention,Recycle,VolBytes,VolJobs "
          "FROM Media ORDER BY MediaId",
          "SELECT PoolId,Name,NumVols,MaxVols,VolRetention,Recycle,LabelFormat FROM Pool ORDER BY PoolId",
          "SELECT ClientId,Name,FileRetention,JobRetention,AutoPrune FROM Client ORDER BY ClientId"}) {
      for (auto& row : query(sql)) {
        for (auto& field : row) text += field + "|";
        text += "\n";
      }
      text += "--\n";
    }
    return text;
  }

  // The names below `dir` (none when it does not exist).
  static size_t entries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
      closedir(d);
    }
    return n;
  }

  // One good backup of E2eJob through the default console; its JobId.
  std::string backup() {
    const std::string id = queued_jobid(console({"run job=E2eJob yes"}));
    EXPECT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
    EXPECT_EQ(job_status(id), "T") << read_file(w_ + "/dir.log");
    return id;
  }
};

TEST_F(ConsoleAcl, AnotherClientsJobVolumeAndPoolStayOutOfReach) {
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {}, &why)) << why;
  // Job `theirs` is a real backup made another client's (run under the
  // allowed name E2eJob), with its bootstrap kept; `mine` one of the
  // console's own; `spare` a job of the console's client on no volume.
  const std::string theirs = backup();
  ASSERT_FALSE(theirs.empty());
  write_file(w_ + "/theirs.bsr", read_file(bsr()));
  const std::string mine = backup();
  ASSERT_FALSE(mine.empty());
  query("INSERT INTO Client (Name) VALUES ('other-fd')");
  query("INSERT INTO Pool (Name,PoolType) SELECT 'Other','Backup' WHERE NOT EXISTS (SELECT 1 FROM Pool WHERE "
        "Name='Other')");
  query("UPDATE Job SET ClientId=(SELECT ClientId FROM Client WHERE Name='other-fd'),PoolId=(SELECT PoolId FROM "
        "Pool WHERE Name='Other'),StartTime='2001-02-03 04:05:06' WHERE JobId=" + theirs);
  query("INSERT INTO Media (VolumeName,MediaType,PoolId,VolStatus) SELECT 'Other-A','File',PoolId,'Full' FROM Pool "
        "WHERE Name='Other'");
  query("UPDATE Pool SET NumVols=1 WHERE Name='Other'");
  query("INSERT INTO JobMedia (JobId,MediaId) SELECT " + theirs + ",MediaId FROM Media WHERE VolumeName='Other-A'");
  query("INSERT INTO Job (Job,Name,Type,JobLevel,ClientId,JobStatus,PoolId,JobTDate) SELECT 'E2eJob.spare','E2eJob',"
        "'B','F',ClientId,'T',(SELECT PoolId FROM Pool WHERE Name='Full')," + std::to_string(time(nullptr)) +
        " FROM Client WHERE Name='e2e-fd'");
  const std::string spare = query("SELECT JobId FROM Job WHERE Job='E2eJob.spare'")[0][0];
  // Job `fenced` of the console's client and Job is of a file set it may not use.
  query("INSERT INTO FileSet (FileSet,MD5) VALUES ('Other','x')");
  query("INSERT INTO Job (Job,Name,Type,JobLevel,ClientId,JobStatus,PoolId,JobTDate,FileSetId) SELECT 'E2eJob.fenced',"
        "'E2eJob','B','F',ClientId,'T',(SELECT PoolId FROM Pool WHERE Name='Full')," + std::to_string(time(nullptr)) +
        ",(SELECT FileSetId FROM FileSet WHERE FileSet='Other') FROM Client WHERE Name='e2e-fd'");
  const std::string fenced = query("SELECT JobId FROM Job WHERE Job='E2eJob.fenced'")[0][0];
  const auto own_volume = query("SELECT DISTINCT VolumeName FROM Media JOIN JobMedia USING (MediaId) WHERE JobId=" +
                                mine);
  ASSERT_EQ(own_volume.size(), 1u);
  const std::string vol = own_volume[0][0];
  const std::string hidden = queued_jobid(console({"run job=Hidden yes"}));
  ASSERT_FALSE(hidden.empty());
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  const std::string ok = dir_ + "/ok";
  const std::string before = catalog_state();
  ASSERT_FALSE(query("SELECT FileId FROM File WHERE JobId=" + theirs).empty());

  struct Case {
    std::vector<std::string> lines;  // the command and the answers to its questions
    std::string answer;              // a text the reply must hold ("" for none)
    std::vector<std::string> hidden;  // texts the reply must not hold
  } cases[] = {
      // Listings show nothing of the other job.
      {{"list jobid=" + theirs}, "", {"2001-02-03"}},
      {{"llist jobid=" + theirs}, "", {"2001-02-03", "other-fd"}},
      {{"list files jobid=" + theirs}, "", {"big.bin"}},
      {{"list jobmedia jobid=" + theirs}, "", {"Other-A"}},
      {{"list jobs client=other-fd"}, "", {"2001-02-03"}},
      {{"list volumes pool=Other"}, "", {"Other-A"}},
      // A named job, client, volume or pool that is refused is never
      // replaced by one of the console's own.
      {{"purge jobs client=other-fd"}, "No authorization for Client \"other-fd\"\n", {"Automatically selected Client", "Automatically selected Pool"}},
      {{"purge files client=other-fd"}, "No authorization for Client \"other-fd\"\n", {"Automatically selected Client", "Automatically selected Pool"}},
      {{"purge files jobid=" + theirs}, "No authorization for Client \"other-fd\"\n", {}},
      {{"purge jobs volume=" + vol + " jobid=" + theirs}, "No authorization for Client \"other-fd\"\n", {"purged"}},
      {{"purge jobs volume=" + vol + " jobid=" + spare},
       "JobId " + spare + " is not a job of Volume \"" + vol + "\": nothing purged.\n", {"purged from catalog"}},
      {{"purge jobs volume=Other-A"}, "No access to Pool \"Other\"\n", {}},
      {{"purge volume=Other-A"}, "No access to Pool \"Other\"\n", {}},
      {{"purge jobs volume=Nowhere"}, "", {"purged from catalog"}},
      {{"prune files client=other-fd yes"}, "No authorization for Client \"other-fd\"\n", {"Automatically selected Client", "Automatically selected Pool"}},
      {{"prune jobs client=other-fd yes"}, "No authorization for Client \"other-fd\"\n", {"Automatically selected Client", "Automatically selected Pool"}},
      {{"prune volume=Other-A yes"}, "No access to Pool \"Other\"\n", {}},
      {{"delete jobid=" + theirs + " yes"}, "No authorization for JobId", {"deleted from the catalog"}},
      {{"delete volume=Other-A yes"}, "No access to Pool \"Other\"\n", {}},
      {{"delete pool=Other yes"}, "", {"deleted"}},
      {{"update volume=Other-A volstatus=Used"}, "No access to Pool \"Other\"\n", {}},
      {{"update pool=Other"}, "No authorization for Pool \"Other\"\n", {"Automatically selected Client", "Automatically selected Pool"}},
      {{"update volume=" + vol + " pool=Other"}, "", {"New Pool is: Other"}},
      {{"relabel oldvolume=Other-A volume=Stolen storage=File pool=Full yes"}, "", {"Stolen"}},
      {{"label volume=Taken storage=File pool=Other yes"}, "No authorization for Pool \"Other\"\n", {}},
      // Nothing of the other job is restored, by any road.
      {{"restore jobid=" + theirs + " all done yes where=" + ok},
       "No authorization for JobId=" + theirs + " (Job \"E2eJob\"). Not selected.\n", {"Job queued"}},
      {{"restore jobid=" + fenced + " all done yes where=" + ok},
       "No authorization for JobId=" + fenced + " (Job \"E2eJob\"). Not selected.\n", {"Job queued"}},
      {{"restore jobid=" + theirs + " file=" + dir_ + "/data/big.bin yes where=" + ok}, "", {"Job queued"}},
      {{"restore client=other-fd select current all done yes where=" + ok},
       "No authorization for Client \"other-fd\"\n", {"Job queued"}},
      {{"run job=RestoreFiles bootstrap=" + w_ + "/theirs.bsr where=" + ok + " yes"},
       "was not written by this console's restore command", {"Job queued"}},
      {{"run job=RestoreFiles bootstrap=" + bsr() + " where=" + ok + " yes"},
       "was not written by this console's restore command", {"Job queued"}},
      {{"restore", "1", "12"}, "", {"2001-02-03"}},  // the menu's "List last 20 Jobs run"
      {{"purge files job=E2eJob", theirs}, "No authorization for Client \"other-fd\"\n", {"2001-02-03"}},
      // Runs and estimates with overrides.
      {{"run job=E2eJob client=other-fd yes"}, "No authorization for Client \"other-fd\"\n", {"Job queued"}},
      {{"run job=E2eJob pool=Other yes"}, "", {"Job queued"}},
      {{"run job=E2eJob storage=Vault yes"}, "", {"Job queued"}},
      {{"run job=E2eJob fileset=Other yes"}, "", {"Job queued"}},
      {{"label volume=Taken storage=Vault pool=Full yes"}, "No authorization for Storage \"Vault\"\n", {}},
      {{"estimate job=E2eJob client=other-fd"}, "No authorization for Client \"other-fd\"\n", {}},
      {{"status client=other-fd"}, "No authorization for Client \"other-fd\"\n", {"Automatically selected Client", "Automatically selected Pool"}},
      {{"status storage=Nowhere"}, "No authorization for Storage \"Nowhere\"\n", {"Automatically selected Storage"}},
      // Messages, waits and resources of what the lists refuse stay unseen.
      {{"messages"}, "You have no messages.\n", {"Hidden"}},
      {{"wait jobid=" + hidden}, "ERR: Job was not found\n", {"JobStatus="}},
      {{"show all"}, "", {"VaultDevice", "Vault"}},
      {{"show devices"}, "", {"VaultDevice"}},
      {{"show storage=Vault"}, "storage resource Vault not found.\n", {"VaultDevice"}},
      {{"status storage=File"}, terminated_row(mine), {terminated_row(theirs), "VaultDevice"}},
      {{"status storage=Vault"}, "No authorization for Storage \"Vault\"\n", {"VaultDevice"}},
      // The Director's list of finished jobs: the other's ran under the
      // allowed Job name.
      {{"status dir"}, terminated_row(mine), {terminated_row(theirs)}},
  };
  for (const Case& c : cases) {
    const std::string out = console(c.lines, "operator");
    const std::string label = c.lines[0];
    if (!c.answer.empty()) EXPECT_TRUE(has(out, c.answer)) << label << "\n" << out;
    for (const std::string& h : c.hidden) EXPECT_FALSE(has(out, h)) << label << ": " << h << "\n" << out;
    ASSERT_TRUE(jobs_ended(60)) << label;
    EXPECT_EQ(catalog_state(), before) << label << "\n" << out;
    EXPECT_EQ(entries(ok), 0u) << label << "\n" << out;
  }

  // The default console still finds the messages the other left, and sees
  // every device.
  std::string out = console({"messages", "show devices"});
  EXPECT_TRUE(has(out, "Start Admin JobId " + hidden)) << out;
  EXPECT_TRUE(has(out, "VaultDevice")) << out;
  out = console({"status storage=File"});
  EXPECT_TRUE(has(out, terminated_row(theirs)) && has(out, "VaultDevice")) << out;
  out = console({"status dir"});
  EXPECT_TRUE(has(out, terminated_row(theirs)) && has(out, terminated_row(mine))) << out;

  // A console limited by its FileSet list only: the Storage daemon's row of
  // a job of another file set is cut.
  query("UPDATE Job SET FileSetId=(SELECT FileSetId FROM FileSet WHERE FileSet='Other') WHERE JobId=" + theirs);
  out = console({"status storage=File"}, "treeonly");
  EXPECT_TRUE(has(out, terminated_row(mine))) << out;
  EXPECT_FALSE(has(out, terminated_row(theirs))) << out;

  // The console's own job is still restorable, through its own bootstrap.
  out = console({"restore jobid=" + mine + " all done yes where=" + ok}, "operator");
  EXPECT_FALSE(queued_jobid(out).empty()) << out;
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  EXPECT_EQ(tree_differences(ok), "") << out << read_file(w_ + "/dir.log");
}

// A job of another client run under the allowed name, still trying to
// reach that client, and one of a file set the console may not use, waiting
// for its start time: the console may neither cancel them nor see them run,
// nor see jobs of either kind scheduled.
TEST_F(ConsoleAcl, AnotherClientsRunningJobIsNeitherCanceledNorShown) {
  std::string why;
  ASSERT_TRUE(start_director("", resources() + scheduled(), {}, &why)) << why;
  const std::string id = queued_jobid(console({"run job=E2eJob client=other-fd yes"}));
  ASSERT_FALSE(id.empty());
  const std::string later = queued_jobid(console({"run job=E2eJob fileset=Other when=\"2099-01-01 00:00:00\" yes"}));
  ASSERT_FALSE(later.empty());
  std::string seen = console({"status dir", ".status dir current"}, "operator");
  EXPECT_TRUE(has(seen, "Nearby")) << seen;
  for (const std::string& h : {std::string("Elsewhere"), std::string("Fenced"), "JobId=" + id, "JobId=" + later}) {
    EXPECT_FALSE(has(seen, h)) << h << "\n" << seen;
  }
  EXPECT_FALSE(has(seen, "\n" + std::string(6 - later.size(), ' ') + later + " ")) << seen;
  seen = console({"status dir", ".status dir current"});
  for (const std::string& h : {std::string("Nearby"), std::string("Elsewhere"), std::string("Fenced"), "JobId=" + later}) {
    EXPECT_TRUE(has(seen, h)) << h << "\n" << seen;
  }
  // The console's own client's job of a refused file set is not its to cancel.
  std::string out = console({"cancel jobid=" + later}, "operator");
  EXPECT_TRUE(has(out, "No authorization for FileSet \"Other\"\n")) << out;
  out = console({"cancel", "1", "yes"}, "operator");
  EXPECT_TRUE(has(out, "None of your jobs are running.\n")) << out;
  EXPECT_TRUE(has(console({".status dir current"}), "JobId=" + later + " ")) << "the operator canceled it";
  console({"cancel jobid=" + later});
  ASSERT_TRUE(wait_for([&] { return !has(console({".status dir current"}), "JobId=" + later + " "); }, 20));
  // Nor does it list a finished job of that file set.
  query("INSERT INTO Client (Name) SELECT 'e2e-fd' WHERE NOT EXISTS (SELECT 1 FROM Client WHERE Name='e2e-fd')");
  query("INSERT INTO FileSet (FileSet,MD5) SELECT 'Other','x' WHERE NOT EXISTS (SELECT 1 FROM FileSet WHERE "
        "FileSet='Other')");
  query("INSERT INTO Job (Job,Name,Type,JobLevel,ClientId,JobStatus,JobTDate,FileSetId) SELECT 'E2eJob.fenced',"
        "'E2eJob','B','F',ClientId,'T',1,(SELECT MIN(FileSetId) FROM FileSet WHERE FileSet='Other') FROM Client "
        "WHERE Name='e2e-fd'");
  EXPECT_FALSE(has(console({"llist jobs"}, "operator"), "E2eJob.fenced")) << "listed to the operator";
  EXPECT_TRUE(has(console({"llist jobs"}), "E2eJob.fenced"));
  ASSERT_TRUE(wait_for([&] { return has(console({"status dir"}), "\n" + std::string(6 - id.size(), ' ') + id + " "); },
                       20));
  out = console({"cancel jobid=" + id}, "operator");
  EXPECT_TRUE(has(out, "No authorization for Client \"other-fd\"\n")) << out;
  out = console({"cancel", "1", "yes"}, "operator");
  EXPECT_TRUE(has(out, "None of your jobs are running.\n")) << out;
  out = console({"status dir", "wait jobid=" + id + " timeout=1"}, "operator");
  EXPECT_FALSE(has(out, "E2eJob.")) << out;
  EXPECT_TRUE(has(out, "ERR: Job was not found\n")) << out;
  EXPECT_TRUE(has(console({"status dir"}), "E2eJob.")) << "the job ended meanwhile";
  // The default console cancels it.
  out = console({"cancel jobid=" + id});
  ASSERT_TRUE(jobs_ended(30)) << out << read_file(w_ + "/dir.log");
  EXPECT_EQ(job_status(id), "A") << out;
}

}  // namespace
