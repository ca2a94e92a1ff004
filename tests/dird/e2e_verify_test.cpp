// End-to-end verify: the real Director (and for a volume verify the Storage daemon) with the test File daemon, each level against its reference job.
#include "tests/dird/console_fixture.h"

#include <fcntl.h>

#include <cstring>
#include <regex>
#include <sstream>

namespace {

using namespace e2e;

class E2eVerify : public E2eBackup {
 protected:
  // Runs Job "Verify" at `level` (verifying E2eJob where a level needs it)
  // and reads its catalog row.
  RunResult run_verify(const std::string& level) {
    RunResult r;
    int port = start_fd("", fd_extra_, &fd_pid_, &r.log);
    if (!port) return r;
    write_dir_conf(port, "",
                   "Job {\n Name = Verify\n Type = Verify\n Level = " + level +
                       "\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n Messages = Standard\n Pool = Full\n"
                       " Verify Job = E2eJob\n}\n");
    pid_t pid = spawn({kBin + "/dird/wyvorn-dir", "-f", "-s", "-r", "Verify", "-c", w_ + "/dir.conf"}, w_ + "/dir.out");
    r.rc = wait_child(pid, 15);
    if (r.rc < 0) stop_child(pid);
    r.log = read_file(w_ + "/dir.log");
    read_catalog(r);
    return r;
  }
  std::string data(const std::string& name) const { return dir_ + "/data/" + name; }

};

TEST_F(E2eVerify, CatalogAfterInitCatalogReportsChangedNewAndMissingFiles) {
  RunResult none = run_verify("Catalog");
  EXPECT_NE(none.log.find("Unable to find JobId of previous InitCatalog Job.\nPlease run a Verify with "
                          "Level=InitCatalog before\nrunning the current Job.\n"),
            std::string::npos)
      << none.log;
  EXPECT_EQ(read_file(w_ + "/fd.log").find("verify level="), std::string::npos) << "the File daemon was asked";

  RunResult init = run_verify("InitCatalog");
  ASSERT_GE(init.rc, 0) << init.log;
  EXPECT_EQ(init.status, "T") << init.log << read_file(w_ + "/fd.log");
  EXPECT_NE(init.log.find("Termination:            Verify OK\n"), std::string::npos) << init.log;
  EXPECT_NE(init.log.find("  Verify Level:           InitCatalog\n"), std::string::npos) << init.log;

  write_file(data("name with blanks.txt"), "blanks, and now longer\n");
  write_file(data("new.txt"), "a new file\n");
  unlink(data("empty").c_str());
  // Marks another verify left on the reference rows, even one naming the
  // JobId this verify gets, never hide a missing file: what a verify saw is
  // its own.
  const std::string next = std::to_string(atoi(init.jobid.c_str()) + 1);
  query("UPDATE File SET MarkId=" + next + " WHERE JobId=" + init.jobid);
  RunResult cat = run_verify("Catalog");
  EXPECT_EQ(cat.jobid, next);
  ASSERT_GE(cat.rc, 0) << cat.log;
  EXPECT_EQ(cat.status, "D") << cat.log;
  for (const std::string& want :
       {"Verifying against JobId=" + init.jobid + " Job=", "File: " + data("name with blanks.txt") + "\n",
        std::string("      st_size  differ. Cat: 7 File: 23\n"), std::string("      MD5 differs.\n"),
        "New file: " + data("new.txt") + "\n",
        std::string("The following files are in the Catalog but not on disk:\n"), "      " + data("empty") + "\n",
        "  Verify JobId:           " + init.jobid + "\n", std::string("Termination:            Verify Differences\n")})
    EXPECT_NE(cat.log.find(want), std::string::npos) << want << "\n" << cat.log;
  EXPECT_EQ(cat.log.find("File: " + data("big.bin")), std::string::npos) << cat.log;
  EXPECT_EQ(cat.log.find("      " + data("big.bin") + "\n"), std::string::npos) << cat.log;
}

TEST_F(E2eVerify, DiskAndVolumeToCatalogAgreeWithAGoodBackupAndAVolumeVerifyCatchesDamage) {
  RunResult b = run_backup("", "");
  ASSERT_EQ(b.status, "T") << b.log;

  RunResult disk = run_verify("DiskToCatalog");
  ASSERT_GE(disk.rc, 0) << disk.log;
  EXPECT_EQ(disk.status, "T") << disk.log << read_file(w_ + "/fd.log");
  EXPECT_NE(disk.log.find("Termination:            Verify OK\n"), std::string::npos) << disk.log;
  EXPECT_NE(disk.log.find("Verifying against JobId=" + b.jobid + " "), std::string::npos) << disk.log;

  RunResult vol = run_verify("VolumeToCatalog");
  ASSERT_GE(vol.rc, 0) << vol.log;
  EXPECT_EQ(vol.status, "T") << vol.log << read_file(w_ + "/fd.log") << read_file(w_ + "/sd.out");
  EXPECT_NE(vol.log.find("Termination:            Verify OK\n"), std::string::npos) << vol.log;
  const std::string files = std::to_string(b.files.size());
  EXPECT_NE(vol.log.find("  Files Expected:         " + files + "\n  Files Examined:         " + files + "\n"),
            std::string::npos)
      << vol.log;

  // Damage the middle of the volume: the read back fails, and the verify
  // with it.
  const std::string volume = dir_ + "/volumes/Full-0001";
  struct stat st;
  ASSERT_EQ(stat(volume.c_str(), &st), 0);
  int fd = open(volume.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(4096, 'X');
  ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), st.st_size / 2), (ssize_t)junk.size());
  close(fd);
  RunResult bad = run_verify("VolumeToCatalog");
  ASSERT_GE(bad.rc, 0) << bad.log;
  EXPECT_NE(bad.status, "T") << bad.log;
  EXPECT_EQ(bad.log.find("Verify OK"), std::string::npos) << bad.log;
  EXPECT_NE(bad.log.find("Termination:            *** Verify Error ***\n"), std::string::npos) << bad.log;
}

// A File daemon may end a verify attribute line with its attribute text or
// add a null after it: with either, every level reads the attributes right
// and reports a changed, a new and a missing file. The differences are made
// in the reference job's catalog rows, so that the volume verify sees them
// too: one file gets another's attributes, one row is renamed (its file is
// new, the row's name missing).
TEST_F(E2eVerify, EachLevelReadsAttributeLinesWithAndWithoutATrailingNull) {
  const std::string leaf = data("sub dir/deep/er/leaf"), ghost = data("sub dir/deep/er/ghost");
  auto alter = [&](const std::string& jobid) {
    const std::string row = "File.JobId=" + jobid + " AND File.FilenameId=(SELECT FilenameId FROM Filename WHERE Name=";
    query("UPDATE File SET LStat=(SELECT LStat FROM File WHERE " + row + "'big.bin')) WHERE " + row +
          "'name with blanks.txt')");
    query("INSERT INTO Filename (Name) SELECT 'ghost' WHERE NOT EXISTS (SELECT 1 FROM Filename WHERE Name='ghost')");
    query("UPDATE File SET FilenameId=(SELECT FilenameId FROM Filename WHERE Name='ghost') WHERE " + row + "'leaf')");
  };
  for (const char* null : {"0", "1"}) {
    SCOPED_TRACE(std::string("--verify-null ") + null);
    fd_extra_ = {"--verify-null", null};
    RunResult b = run_backup("", "");
    ASSERT_EQ(b.status, "T") << b.log;
    RunResult init = run_verify("InitCatalog");
    ASSERT_EQ(init.status, "T") << init.log;
    EXPECT_EQ(init.files.size(), b.files.size());
    alter(b.jobid);
    alter(init.jobid);
    for (const char* level : {"Catalog", "DiskToCatalog", "VolumeToCatalog"}) {
      SCOPED_TRACE(level);
      RunResult v = run_verify(level);
      ASSERT_GE(v.rc, 0) << v.log;
      EXPECT_EQ(v.status, "D") << v.log;
      for (const std::string& want :
           {"File: " + data("name with blanks.txt") + "\n", std::string("      st_size  differ. Cat: "),
            "New file: " + leaf + "\n", std::string("The following files are in the Catalog but not on disk:\n"),
            "      " + ghost + "\n", std::string("Termination:            Verify Differences\n")})
        EXPECT_NE(v.log.find(want), std::string::npos) << want << "\n" << v.log;
      EXPECT_EQ(v.log.find("The line was refused"), std::string::npos) << v.log;
      EXPECT_EQ(v.log.find("File: " + data("big.bin")), std::string::npos) << v.log;
    }
  }
}

// A level that cannot run, a reference that did not end well and a volume
// verify without its Storage daemon all fail, the first two before the File
// daemon hears of the job.
TEST_F(E2eVerify, RefusedLevelsAndReferencesAndAMissingStorageDaemonNeverEndOk) {
  RunResult data = run_verify("Data");
  EXPECT_NE(data.log.find("Unimplemented Verify level 65(A)\n"), std::string::npos) << data.log;
  EXPECT_EQ(read_file(w_ + "/fd.log").find("Hello"), std::string::npos) << read_file(w_ + "/fd.log");

  RunResult b = run_backup("", "");
  ASSERT_EQ(b.status, "T") << b.log;
  query("UPDATE Job SET JobStatus='W' WHERE JobId=" + b.jobid);
  RunResult bad_ref = run_verify("DiskToCatalog");
  EXPECT_NE(bad_ref.log.find("Last Job " + b.jobid + " did not terminate normally. JobStatus=W\n"), std::string::npos)
      << bad_ref.log;
  EXPECT_EQ(read_file(w_ + "/fd.log").find("verify level="), std::string::npos) << read_file(w_ + "/fd.log");
  query("UPDATE Job SET JobStatus='T' WHERE JobId=" + b.jobid);

  stop_child(sd_pid_);
  sd_pid_ = -1;
  director_extra_ = " SD Connect Timeout = 1 sec\n";
  RunResult vol = run_verify("VolumeToCatalog");
  ASSERT_GE(vol.rc, 0) << vol.log;
  EXPECT_NE(vol.status, "T") << vol.log;
  EXPECT_EQ(vol.log.find("Verify OK"), std::string::npos) << vol.log;
}

// Two Catalog verifies of one InitCatalog run at once, through the console.
// Each leaves other files out of its FileSet, so each has differences of its
// own: what one verify saw must never count for the other.
class E2eVerifyAtOnce : public ConsoleE2e {
 protected:
  // The Verify job (two may run at once) and two FileSets: NoSub leaves out
  // the folder "sub dir", NoBlanks "name with blanks.txt" and "new.txt".
  std::string resources() const {
    const std::string d = dir_ + "/data";
    auto fileset = [&](const std::string& name, const std::string& excluded) {
      return "FileSet {\n Name = " + name + "\n Include {\n  Options {\n   signature = MD5\n  }\n  File = \"" + d +
             "\"\n }\n Exclude {\n" + excluded + " }\n}\n";
    };
    return "Job {\n Name = Verify\n Type = Verify\n Level = InitCatalog\n Client = e2e-fd\n FileSet = Tree\n"
           " Storage = File\n Messages = Standard\n Pool = Full\n Maximum Concurrent Jobs = 2\n}\n" +
           fileset("NoSub", "  File = \"" + d + "/sub dir\"\n") +
           fileset("NoBlanks", "  File = \"" + d + "/name with blanks.txt\"\n  File = \"" + d + "/new.txt\"\n");
  }
  // The messages the Director logged for job `jobid`, without their
  // prefix. A message's further lines (a report) carry no prefix: they go
  // with the line that began it.
  std::string job_lines(const std::string& jobid) {
    std::istringstream in(read_file(w_ + "/dir.log"));
    const std::regex head("^\\d\\d-\\w{3} \\d\\d:\\d\\d e2e-dir(?: JobId (\\d+))?: ");
    std::string line, out;
    bool mine = false;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, head)) {
        mine = m[1] == jobid;
        line = m.suffix();
      }
      if (mine) out += line + "\n";
    }
    return out;
  }
  std::string data(const std::string& name) const { return dir_ + "/data/" + name; }
};

TEST_F(E2eVerifyAtOnce, TwoCatalogVerifiesOfOneReferenceRunAtOnceAndEachReportsItsOwnDifferences) {
  // The Director, the Client and the Job each run one job at a time unless
  // told otherwise (the Job above is); a Catalog verify holds no Storage.
  max_jobs_ = 2;
  client_extra_ = " Maximum Concurrent Jobs = 2\n";
  std::string why;
  ASSERT_TRUE(start_director("", resources(), {"--hold-verify", "2"}, &why)) << why;
  const std::string init = queued_jobid(console({"run job=Verify level=InitCatalog yes"}));
  ASSERT_FALSE(init.empty());
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  ASSERT_EQ(job_status(init), "T") << read_file(w_ + "/dir.log") << read_file(w_ + "/fd.log");

  write_file(data("name with blanks.txt"), "blanks, and now longer\n");
  write_file(data("new.txt"), "a new file\n");
  const std::string a = queued_jobid(console({"run job=Verify level=Catalog fileset=NoSub yes"}));
  const std::string b = queued_jobid(console({"run job=Verify level=Catalog fileset=NoBlanks yes"}));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(jobs_ended(90)) << read_file(w_ + "/dir.log");
  // The File daemon held each verify until both had come: they ran at once.
  const std::string fd_log = read_file(w_ + "/fd.log");
  EXPECT_EQ(count(fd_log, "!verify held until 2 verifies came"), 2u) << fd_log;

  const std::string sub = data("sub dir");
  struct Want {
    std::string jobid;
    std::vector<std::string> present, absent;
  };
  const Want wants[] = {
      {a,
       {"Verifying against JobId=" + init + " ", "File: " + data("name with blanks.txt") + "\n",
        "      st_size  differ. Cat: 7 File: 23\n", "New file: " + data("new.txt") + "\n",
        "The following files are in the Catalog but not on disk:\n", "      " + sub + "/deep/er/leaf\n",
        "      " + sub + "\n", "Termination:            Verify Differences\n"},
       {"      " + data("name with blanks.txt") + "\n", "      " + data("big.bin") + "\n",
        "      " + data("empty") + "\n"}},
      {b,
       {"Verifying against JobId=" + init + " ", "The following files are in the Catalog but not on disk:\n",
        "      " + data("name with blanks.txt") + "\n", "Termination:            Verify Differences\n"},
       {"File: ", "New file: ", sub, "      " + data("big.bin") + "\n", "      " + data("empty") + "\n"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE("JobId " + w.jobid);
    EXPECT_EQ(job_status(w.jobid), "D");
    const std::string log = job_lines(w.jobid);
    for (const std::string& text : w.present) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const std::string& text : w.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

}  // namespace
