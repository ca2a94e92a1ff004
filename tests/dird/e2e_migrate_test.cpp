// Migration, Archive and Copy jobs end to end: a backup to pool Full (Next Pool Next) moved by the Storage daemon onto
// the next pool's device, the earlier job's records released only then; a migration that fails leaves the earlier job
// as it was; a copy leaves it as it was too, and both it and the copy restore bit-exact.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class E2eMigrate : public ConsoleE2e {
 protected:
  std::string sd_more() const override {
    return "Device {\n Name = NextStorage\n Media Type = NextFile\n Device Type = File\n Archive Device = \"" +
               dir_ + "/volumes" + "\"\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n"
           " RemovableMedia = no\n AlwaysOpen = no\n}\n";
  }
  bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
  // Pool Next on the second device, and the MoveIt job of `type` by `selection`.
  std::string resources(const std::string& selection, const std::string& type) const {
    return "Storage {\n Name = NextFile\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
           "\n Password = \"sd-pw-71\"\n Device = NextStorage\n Media Type = NextFile\n}\n"
           "Pool {\n Name = Next\n Pool Type = Backup\n Label Format = \"Next-\"\n Storage = NextFile\n}\n"
           // Another name for the device the backup wrote on.
           "Storage {\n Name = Twin\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
           "\n Password = \"sd-pw-71\"\n Device = FileStorage\n Media Type = File\n}\n"
           "Pool {\n Name = TwinPool\n Pool Type = Backup\n Label Format = \"Twin-\"\n Storage = Twin\n}\n"
           "Job {\n Name = MoveIt\n Type = " + type + "\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n" + selection + "}\n"
           "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = Full\n}\n";
  }

  // Runs E2eJob to the end; its JobId and its number of File rows.
  void backup_done(std::string* backup, size_t* files) {
    *backup = queued_jobid(console({"run job=E2eJob yes"}));
    ASSERT_FALSE(backup->empty());
    ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
    ASSERT_EQ(job_status(*backup), "T") << read_file(w_ + "/dir.log");
    // The volume must be done with before its jobs are chosen.
    query("UPDATE Media SET VolStatus='Used'");
    *files = query("SELECT FileId FROM File WHERE JobId=" + *backup).size();
    ASSERT_GT(*files, 0u);
  }
  // Starts the daemons with MoveIt, a job of `type` reported as `word`,
  // choosing by `selection`; backs up, runs MoveIt to the end: the JobIds,
  // the backup's File rows and the log.
  struct Run {
    std::string backup, mig, log;
    size_t files = 0;
  };
  void backup_then_migrate(const std::string& selection, Run* r, const std::string& type = "Migrate",
                           const std::string& word = "Migration") {
    std::string why;
    ASSERT_TRUE(start_director("", resources(selection, type), {}, &why)) << why;
    ASSERT_NO_FATAL_FAILURE(backup_done(&r->backup, &r->files));
    r->mig = queued_jobid(console({"run job=MoveIt yes"}));
    ASSERT_FALSE(r->mig.empty());
    ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
    // The report may reach the log a moment after the job's end.
    wait_for([&] { return has(read_file(w_ + "/dir.log"), "Termination:            " + word); }, 8);
    r->log = read_file(w_ + "/dir.log");
  }
  // Restores JobId `jobid` whole below `where`; the Restore job must end OK.
  void restore(const std::string& jobid, const std::string& where) {
    const std::string out = console({"restore jobid=" + jobid + " all done yes where=" + where});
    const std::string job = queued_jobid(out);
    ASSERT_FALSE(job.empty()) << out;
    ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
    EXPECT_EQ(job_status(job), "T") << read_file(w_ + "/dir.log") << read_file(w_ + "/sd.out");
  }
};

TEST_F(E2eMigrate, JobMovedToNextPoolAndEarlierRecordsReleasedAfterwards) {
  pool_extra_ = " Next Pool = Next\n";
  Run r;
  ASSERT_NO_FATAL_FAILURE(backup_then_migrate(" Selection Type = Job\n Selection Pattern = \"^E2eJob$\"\n", &r));
  const std::string &backup = r.backup, &mig = r.mig, &log = r.log;
  const size_t files = r.files;
  ASSERT_EQ(job_status(mig), "T") << log;
  EXPECT_TRUE(has(log, "Termination:            Migration OK")) << log;
  auto rows = query("SELECT JobId FROM Job WHERE PriorJobId=" + backup);
  ASSERT_EQ(rows.size(), 1u) << log;
  const std::string fresh = rows[0][0];
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + backup)[0][0], "M");
  EXPECT_TRUE(query("SELECT FileId FROM File WHERE JobId=" + backup).empty());
  EXPECT_TRUE(query("SELECT JobMediaId FROM JobMedia WHERE JobId=" + backup).empty());
  EXPECT_FALSE(query("SELECT JobMediaId FROM JobMedia WHERE JobId=" + fresh).empty());

  // The new job owns the files and the volume records now.
  EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + fresh).size(), files);
  EXPECT_EQ(query("SELECT Name FROM Job WHERE JobId=" + fresh)[0][0], "E2eJob");
  EXPECT_EQ(query("SELECT StartTime FROM Job WHERE JobId=" + fresh), query("SELECT StartTime FROM Job WHERE JobId=" + backup));
}

TEST_F(E2eMigrate, FailedMigrationLeavesTheEarlierJobAsItWas) {
  // The next pool's Storage is another name of the device the data is on.
  pool_extra_ = " Next Pool = TwinPool\n";
  Run r;
  ASSERT_NO_FATAL_FAILURE(backup_then_migrate(" Selection Type = OldestVolume\n", &r));
  const std::string &backup = r.backup, &mig = r.mig, &log = r.log;
  const size_t files = r.files;
  EXPECT_NE(job_status(mig), "T") << log;
  EXPECT_TRUE(has(log, "Read storage \"File\" same as write storage.\n")) << log;
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + backup)[0][0], "B");
  EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + backup).size(), files);
  EXPECT_FALSE(query("SELECT JobMediaId FROM JobMedia WHERE JobId=" + backup).empty());
}

TEST_F(E2eMigrate, ArchiveMovesTheJobAsAMigrationDoes) {
  pool_extra_ = " Next Pool = Next\n";
  Run r;
  ASSERT_NO_FATAL_FAILURE(backup_then_migrate(" Selection Type = OldestVolume\n", &r, "Archive", "Archive"));
  ASSERT_EQ(job_status(r.mig), "T") << r.log;
  EXPECT_TRUE(has(r.log, "Termination:            Archive OK\n")) << r.log;
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + r.mig)[0][0], "A");
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + r.backup)[0][0], "M");
  EXPECT_TRUE(query("SELECT FileId FROM File WHERE JobId=" + r.backup).empty());
  EXPECT_EQ(query("SELECT FileId FROM File,Job WHERE File.JobId=Job.JobId AND Job.PriorJobId=" + r.backup).size(),
            r.files);
}

TEST_F(E2eMigrate, CopyKeepsTheEarlierJobAndBothRestoreBitExact) {
  pool_extra_ = " Next Pool = Next\n";
  Run r;
  ASSERT_NO_FATAL_FAILURE(
      backup_then_migrate(" Selection Type = Client\n Selection Pattern = \"^e2e-fd$\"\n", &r, "Copy", "Copy"));
  const std::string &backup = r.backup, &copy = r.mig, &log = r.log;
  ASSERT_EQ(job_status(copy), "T") << log;
  EXPECT_TRUE(has(log, "Start Copy JobId " + copy)) << log;
  EXPECT_TRUE(has(log, "Termination:            Copy OK\n")) << log;
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + copy)[0][0], "C");
  auto rows = query("SELECT JobId FROM Job WHERE PriorJobId=" + backup);
  ASSERT_EQ(rows.size(), 1u) << log;
  const std::string fresh = rows[0][0];

  // The earlier job is as the backup left it: a Backup job in pool Full
  // with all its files and volume records.
  EXPECT_EQ(query("SELECT Type,JobStatus,JobFiles FROM Job WHERE JobId=" + backup)[0],
            (std::vector<std::string>{"B", "T", std::to_string(r.files)}));
  EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + backup).size(), r.files);
  EXPECT_FALSE(query("SELECT JobMediaId FROM JobMedia WHERE JobId=" + backup).empty());
  EXPECT_EQ(query("SELECT Pool.Name FROM Job,Pool WHERE Job.PoolId=Pool.PoolId AND JobId=" + backup)[0][0], "Full");
  // The copy is a Backup job of its own in pool Next, on that pool's volume,
  // with its own File rows for the same files.
  EXPECT_EQ(query("SELECT Type,Pool.Name FROM Job,Pool WHERE Job.PoolId=Pool.PoolId AND JobId=" + fresh)[0],
            (std::vector<std::string>{"B", "Next"}));
  EXPECT_EQ(query("SELECT DISTINCT Media.VolumeName FROM JobMedia,Media WHERE JobMedia.MediaId=Media.MediaId AND "
                  "JobMedia.JobId=" + fresh)[0][0].rfind("Next-", 0), 0u);
  const std::string names =
      "SELECT File.FileIndex,Path.Path,Filename.Name,File.Digest FROM File,Path,Filename WHERE File.PathId=Path.PathId "
      "AND File.FilenameId=Filename.FilenameId AND File.JobId=";
  EXPECT_EQ(query(names + fresh + " ORDER BY File.FileIndex"), query(names + backup + " ORDER BY File.FileIndex"));

  ASSERT_NO_FATAL_FAILURE(restore(backup, dir_ + "/from-backup"));
  EXPECT_EQ(tree_differences(dir_ + "/from-backup"), "") << read_file(w_ + "/dir.log");
  ASSERT_NO_FATAL_FAILURE(restore(fresh, dir_ + "/from-copy"));
  EXPECT_EQ(tree_differences(dir_ + "/from-copy"), "") << read_file(w_ + "/dir.log");
}

}  // namespace
