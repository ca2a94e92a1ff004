// Dot commands through the console port: name lists under the access lists, resource defaults, backups of a client, job status lines.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleDot : public ConsoleE2e {
 protected:
  // A graphical console that may use the dot commands and, of each kind,
  // only the resources of E2eJob; a pool with a byte limit above 4 GB.
  static std::string more() {
    return "Console {\n Name = gui\n Password = \"gui-pw\"\n"
           " CommandACL = .jobs, .clients, .filesets, .pools, .storage, .msgs, .status, .defaults, .backups\n"
           " JobACL = E2eJob\n ClientACL = e2e-fd\n PoolACL = Full\n StorageACL = File\n FileSetACL = Tree\n"
           " CatalogACL = *all*\n}\n"
           "Pool {\n Name = Big\n Pool Type = Backup\n Maximum Volume Bytes = 5G\n Maximum Volume Jobs = 7\n"
           " Volume Retention = 2 days\n Recycle Oldest Volume = yes\n}\n"
           "Catalog {\n Name = Cat2\n dbname = \"catalog\"\n user = \"wyvorn\"\n password = \"\"\n}\n";
  }
};

TEST_F(ConsoleDot, EachDotCommandThroughTheConsolePort) {
  std::string why;
  ASSERT_TRUE(start_director("", more(), {}, &why)) << why;
  // One backup for the backups list and the last job's status.
  const std::string jobid = queued_jobid(console({"run job=E2eJob yes"}));
  ASSERT_EQ(jobid, "1");
  ASSERT_TRUE(jobs_ended(20));
  ASSERT_EQ(job_status(jobid), "T");
  ASSERT_TRUE(wait_for([&] { return console({".status dir last"}).find("JobId=1 ") != std::string::npos; }, 10));
  const std::string fd_port = std::to_string(atoi(read_file(w_ + "/fd.port").c_str()));
  struct Case {
    const char* console;
    const char* typed;
    std::string answer;  // the whole answer
  };
  const Case cases[] = {
      // Name lists: all for the default console, the access lists' for gui.
      {"", ".j", "E2eJob\nE2eAdmin\nSecret\n"},
      {"gui", ".jobs", "E2eJob\n"},
      {"", ".clients", "e2e-fd\nother-fd\n"},
      {"gui", ".cl", "e2e-fd\n"},
      {"", ".filesets", "Tree\nOther\n"},
      {"gui", ".filesets", "Tree\n"},
      {"", ".pools", "Full\nOther\nBig\n"},
      {"gui", ".pools", "Full\n"},
      {"", ".storage", "File\n"},
      {"gui", ".msgs", "Standard\n"},
      {"", ".types", "Backup\nRestore\nAdmin\nVerify\nMigrate\n"},
      {"", ".levels", "Incremental\nFull\nDifferential\nCatalog\nInitCatalog\nVolumeToCatalog\n"},
      // Status lines.
      {"", ".status dir", "1900 Bad .status command, missing arguments.\n"},
      {"", ".status dir foo", "1900 Bad .status command, wrong argument.\n"},
      {"", ".status client last", "1900 Bad .status command, missing arguments.\n"},
      {"", ".status dir current", "1000 OK .status\n"},
      {"gui", ".status dir last", "1000 OK .status\nJobId=1 JobStatus=T JobErrors=0\n"},
      // Defaults: one message per line, without line ends.
      {"", ".defaults job=E2eJob",
       "job=E2eJobpool=Fullmessages=Standardclient=e2e-fdstorage=Filewhere=level=Fulltype=Backupfileset=Tree"
       "enabled=1catalog=Cat"},
      {"", ".defaults client=e2e-fd",
       "client=e2e-fdaddress=127.0.0.1fdport=" + fd_port + "file_retention=5184000job_retention=15552000"
       "autoprune=1catalog=Cat"},
      {"gui", ".defaults storage=File",
       "storage=Fileaddress=127.0.0.1enabled=1media_type=Filesdport=" + std::to_string(sd_port_) + "device=FileStorage"},
      {"", ".defaults pool=Big",
       "pool=Bigpool_type=Backuplabel_format=use_volume_once=0purge_oldest_volume=0recycle_oldest_volume=1"
       "recycle_current_volume=0max_volumes=0vol_retention=172800vol_use_duration=0max_vol_jobs=7max_vol_files=0"
       "max_vol_bytes=5368709120auto_prune=1recycle=1"},
      {"", ".defaults job=Nope", ""},
      {"", ".defaults pool", ""},
      {"", ".defaults fileset=Tree", ""},
      {"gui", ".defaults job=Secret", ""},
      {"gui", ".defaults pool=Big", ""},
      // Backups: exactly client= then fileset=, both allowed; the catalog
      // is opened first.
      {"", ".backups client=e2e-fd", "Using Catalog \"Cat\"\n"},
      {"", ".backups fileset=Tree client=e2e-fd", "Using Catalog \"Cat\"\n"},
      {"", ".backups client=e2e'fd fileset=Tree", "Using Catalog \"Cat\"\n"},  // escaped: no row, no failed query
      {"gui", ".backups client=other-fd fileset=Tree", "No authorization for Client \"other-fd\"\n"},
      {"gui", ".backups client=e2e-fd fileset=Other", "Using Catalog \"Cat\"\n"},
      // Refusals and the lone dot.
      {"ops", ".jobs", ".jobs: is an invalid command.\n"},
      {"gui", ".types", ".types: is an invalid command.\n"},
      {"gui", ".help", ".help: is an invalid command.\n"},
      {"", ".bogus x=1", ".bogus x=1: is an invalid command.\n"},
      {"", ".", ""},
      {"", ".messages", ""},
      {"", ".q", ""},
      {"", ".e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.console) + ": " + c.typed);
    std::string out = console({c.typed}, c.console);
    ASSERT_EQ(out.substr(0, 9), "1000 OK: ") << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1), c.answer);
  }
  // The rows of the client's backups, and the help table.
  std::string rows = console({".backups client=e2e-fd fileset=Tree"}, "gui");
  EXPECT_NE(rows.find("\n| 1 | e2e-fd | F | "), std::string::npos) << rows;
  EXPECT_NE(rows.find(" | 8 | 700033 | Full-0001 | File |\n"), std::string::npos) << rows;
  std::string help = console({".help"});
  EXPECT_NE(help.find("\nadd add media to a pool\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\nstatus status [storage | client]=<name>\n"), std::string::npos) << help;
  // Gui mode lasts as long as the dot command: afterwards the choice of a
  // catalog is asked again instead of taking the first one.
  std::string after = console({}, "", ".jobs\n.bogus\nuse\n2\n");
  EXPECT_NE(after.find("The defined Catalog resources are:\n"), std::string::npos) << after;
  EXPECT_NE(after.find("Using Catalog name=Cat2 DB=catalog\n"), std::string::npos) << after;
}

}  // namespace
