// Migration end to end over the real daemons: the new JobId restored bit-exact, each selection type choosing the
// right earlier jobs, and a Storage daemon killed in the middle of a migration leaving the earlier job whole.
#include <sys/stat.h>

#include <algorithm>

#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

// The read pools of the selection cases, one per case so that no case sees
// another's jobs; each backup gets a volume of its own.
const char* kReadPools[] = {"PJob", "PClient", "PVol", "PSql", "PSmall", "POld", "POcc", "PTime", "PId", "PBusy", "PSpan"};

class MigrateRoadE2e : public ConsoleE2e {
 protected:
  std::string sd_more() const override {
    return "Device {\n Name = NextStorage\n Media Type = NextFile\n Device Type = File\n Archive Device = \"" +
           dir_ + "/volumes" + "\"\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n"
           " RemovableMedia = no\n AlwaysOpen = no\n}\n";
  }
  // Pool Next on the second device, a second client (another test File
  // daemon at `road_port`), a FileSet of the one subtree, the read pools, and
  // the Migration jobs `moves`.
  std::string resources(int road_port, const std::string& moves) const {
    std::string res =
        "Storage {\n Name = NextFile\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
        "\n Password = \"sd-pw-71\"\n Device = NextStorage\n Media Type = NextFile\n}\n"
        "Pool {\n Name = Next\n Pool Type = Backup\n Label Format = \"Next-\"\n Storage = NextFile\n" + next_extra_ +
        "}\n"
        "Client {\n Name = road-fd\n Address = 127.0.0.1\n FD Port = " + std::to_string(road_port) +
        "\n Catalog = Cat\n Password = \"fd-pw-33\"\n}\n"
        "FileSet {\n Name = Small\n Include {\n  Options {\n   signature = MD5\n  }\n  File = \"" + dir_ +
        "/data/sub dir\"\n }\n}\n"
        "Job {\n Name = E2eOther\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
        " Messages = Standard\n Pool = Full\n}\n"
        "Job {\n Name = RestoreFiles\n Type = Restore\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
        " Messages = Standard\n Pool = Full\n}\n";
    for (const char* pool : kReadPools) {
      res += std::string("Pool {\n Name = ") + pool + "\n Pool Type = Backup\n Label Format = \"" + pool +
             "-\"\n Storage = File\n Maximum Volume Jobs = 1\n Next Pool = Next\n" + pool_more(pool) + "}\n";
    }
    return res + moves;
  }
  static std::string pool_more(const std::string& pool) {
    if (pool == "POcc") return " Migration High Bytes = 1 MB\n Migration Low Bytes = 1 MB\n";
    if (pool == "PTime") return " Migration Time = 1 hour\n";
    if (pool == "PSpan") return " Maximum Volume Bytes = 400 KB\n";
    return "";
  }
  // A Migration job `name` reading `pool` with the `selection` lines.
  static std::string move_job(const std::string& name, const std::string& pool, const std::string& selection) {
    return "Job {\n Name = \"" + name + "\"\n Type = Migrate\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
           " Messages = Standard\n Pool = " + pool + "\n" + selection + "}\n";
  }

  // Starts the second test File daemon, then the Director with `moves`.
  void start(const std::string& moves) {
    std::string why;
    const int road_port = start_fd("2", {}, &fd2_pid_, &why);
    ASSERT_NE(road_port, 0) << why;
    ASSERT_TRUE(start_director("", resources(road_port, moves), {}, &why)) << why;
  }

  std::string log() { return read_file(w_ + "/dir.log"); }

  // Runs one console line that queues a job and waits for every job to end;
  // the queued JobId ("" on failure, reported).
  std::string run_to_end(const std::string& line) {
    const std::string out = console({line});
    const std::string jobid = queued_jobid(out);
    EXPECT_FALSE(jobid.empty()) << line << "\n" << out;
    EXPECT_TRUE(jobs_ended(60)) << log();
    return jobid;
  }
  // A backup ended OK: its JobId and its File rows.
  void backup(const std::string& line, std::string* jobid, size_t* files) {
    *jobid = run_to_end(line);
    ASSERT_FALSE(jobid->empty());
    ASSERT_EQ(job_status(*jobid), "T") << line << "\n" << log();
    *files = query("SELECT FileId FROM File WHERE JobId=" + *jobid).size();
    ASSERT_GT(*files, 0u) << line;
  }

  // Waits until the File and JobMedia rows of `jobid` are gone: the purge
  // follows the Migration job's end in the catalog; whether they went.
  bool purged(const std::string& jobid) {
    return wait_for([&] {
      return query("SELECT FileId FROM File WHERE JobId=" + jobid).empty() &&
             query("SELECT JobMediaId FROM JobMedia WHERE JobId=" + jobid).empty();
    }, 8);
  }
  // Restores job `jobid` whole below `where` through the console; the
  // differences from the tree, or why the restore did not end OK.
  std::string restored_differences(const std::string& jobid, const std::string& where) {
    const std::string restore = run_to_end("restore jobid=" + jobid + " all done yes where=" + where);
    if (restore.empty()) return "no restore queued";
    if (job_status(restore) != "T") return "restore ended " + job_status(restore) + "\n" + log();
    return tree_differences(where);
  }
  // Gives the tree a mode and a modification time a copy must keep.
  void mark_tree() {
    chmod((dir_ + "/data/name with blanks.txt").c_str(), 0640);
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    utimensat(AT_FDCWD, (dir_ + "/data/big.bin").c_str(), times, 0);
  }

  std::string next_extra_;  // extra lines of the Pool Next
};

// The backup lies on two volumes of 400 KB: the copy reads both, and the
// new job restores whole.
TEST_F(MigrateRoadE2e, MigratedJobRestoredBitExactWithModesAndTimes) {
  mark_tree();
  ASSERT_NO_FATAL_FAILURE(start(move_job("MoveIt", "PSpan", " Selection Type = OldestVolume\n")));
  std::string backup_id;
  size_t files = 0;
  ASSERT_NO_FATAL_FAILURE(backup("run job=E2eJob pool=PSpan yes", &backup_id, &files));
  ASSERT_EQ(query("SELECT DISTINCT MediaId FROM JobMedia WHERE JobId=" + backup_id).size(), 2u) << log();
  const std::string mig = run_to_end("run job=MoveIt jobid=" + backup_id + " yes");
  ASSERT_EQ(job_status(mig), "T") << log();
  auto rows = query("SELECT JobId FROM Job WHERE PriorJobId=" + backup_id);
  ASSERT_EQ(rows.size(), 1u) << log();
  const std::string fresh = rows[0][0];
  EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + fresh).size(), files);
  // Nothing of the earlier job is left to read from.
  EXPECT_TRUE(purged(backup_id));
  EXPECT_EQ(restored_differences(fresh, dir_ + "/restored"), "") << read_file(w_ + "/fd.log");
}

// The earlier job's volume lost its second half: the Storage daemon reads
// what is left and ends its side well, but the copy holds fewer files than
// the earlier job, so the earlier job keeps its type and its records.
TEST_F(MigrateRoadE2e, CopyCutShortLeavesTheEarlierJobAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start(move_job("MoveIt", "PId", " Selection Type = OldestVolume\n")));
  std::string backup_id;
  size_t files = 0;
  ASSERT_NO_FATAL_FAILURE(backup("run job=E2eJob pool=PId yes", &backup_id, &files));
  const std::string volume = dir_ + "/volumes/" + query("SELECT VolumeName FROM Media,JobMedia WHERE "
                                                        "Media.MediaId=JobMedia.MediaId AND JobId=" + backup_id)[0][0];
  struct stat st {};
  ASSERT_EQ(stat(volume.c_str(), &st), 0) << volume;
  ASSERT_EQ(truncate(volume.c_str(), st.st_size / 2), 0);
  const auto media_before = query("SELECT * FROM JobMedia WHERE JobId=" + backup_id);
  const std::string mig = run_to_end("run job=MoveIt jobid=" + backup_id + " yes");
  EXPECT_NE(job_status(mig), "T") << log();
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + backup_id)[0][0], "B") << log();
  EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + backup_id).size(), files);
  EXPECT_EQ(query("SELECT * FROM JobMedia WHERE JobId=" + backup_id), media_before);
  for (auto& row : query("SELECT JobStatus FROM Job WHERE PriorJobId=" + backup_id)) EXPECT_NE(row[0], "T") << log();
}

// One selection case: the backups run into `pool` (console run arguments
// before " pool=... yes"), catalog changes made then ("#i" is the JobId of
// backup i), the run of the Migration job (the same substitution), and the
// backups it must choose, in the order chosen.
struct SelectionCase {
  const char* type;
  const char* pool;
  std::vector<std::string> backups;
  std::vector<std::string> before;
  std::string run;
  std::vector<size_t> chosen;
};

// The Migration jobs of the selection cases, one per read pool.
class MigrateSelectionE2e : public MigrateRoadE2e {
 protected:
  void SetUp() override {
    MigrateRoadE2e::SetUp();
    if (HasFatalFailure()) return;
    const std::string sql_pattern =
        "SELECT Job.JobId FROM Job,FileSet,Pool WHERE Job.FileSetId=FileSet.FileSetId AND FileSet.FileSet='Small' "
        "AND Job.PoolId=Pool.PoolId AND Pool.Name='PSql' AND Job.Type='B'";
    ASSERT_NO_FATAL_FAILURE(start(
        move_job("ByJob", "PJob", " Selection Type = Job\n Selection Pattern = \"^E2eJob$\"\n") +
        move_job("ByClient", "PClient", " Selection Type = Client\n Selection Pattern = \"^road-fd$\"\n") +
        move_job("ByVolume", "PVol", " Selection Type = Volume\n Selection Pattern = \"^PVol-0*2$\"\n") +
        move_job("BySql", "PSql", " Selection Type = SQLQuery\n Selection Pattern = \"" + sql_pattern + "\"\n") +
        move_job("BySmallest", "PSmall", " Selection Type = SmallestVolume\n") +
        move_job("ByOldest", "POld", " Selection Type = OldestVolume\n") +
        move_job("By occupancy", "POcc", " Selection Type = PoolOccupancy\n") +
        move_job("ByTime", "PTime", " Selection Type = PoolTime\n") +
        move_job("ById", "PId", " Selection Type = OldestVolume\n") +
        move_job("ByBusy", "PBusy", " Selection Type = OldestVolume\n")));
  }
  // The catalog change that ages the volume of backup i to the start of `year`.
  static std::string aged(size_t i, int year) {
    return "UPDATE Media SET LastWritten='" + std::to_string(year) +
           "-01-01 00:00:00' WHERE MediaId IN (SELECT MediaId FROM JobMedia WHERE JobId=#" + std::to_string(i) + ")";
  }
  // Runs the cases in order; each must choose and migrate its backups and
  // leave the others as they were.
  void run_cases(const std::vector<SelectionCase>& cases) {
    for (const SelectionCase& c : cases) {
      SCOPED_TRACE(c.type);
      std::vector<std::string> ids;
      std::vector<size_t> files;
      for (const std::string& b : c.backups) {
        std::string id;
        size_t n = 0;
        ASSERT_NO_FATAL_FAILURE(backup("run " + b + " pool=" + c.pool + " yes", &id, &n));
        ids.push_back(id);
        files.push_back(n);
      }
      auto with_ids = [&](std::string text) {
        for (size_t i = 0; i < ids.size(); i++) {
          const std::string mark = "#" + std::to_string(i);
          for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), ids[i]);
        }
        return text;
      };
      for (const std::string& sql : c.before) query(with_ids(sql));
      const size_t log_from = log().size();
      const std::string last = query("SELECT max(JobId) FROM Job")[0][0];
      const std::string mig = run_to_end(with_ids(c.run));
      ASSERT_FALSE(mig.empty());
      // The report of the last job may reach the log a moment after its end.
      const size_t reports = c.chosen.size();
      wait_for([&] { return count(log().substr(log_from), "Termination:            Migration") >= reports; }, 8);
      const std::string tail = log().substr(log_from);

      std::string expected;
      for (size_t i : c.chosen) expected += (expected.empty() ? "" : ",") + ids[i];
      const std::string chosen_line = (c.chosen.size() == 1 ? "JobId were chosen to be migrated: "
                                                            : "JobIds were chosen to be migrated: ") + expected + "\n";
      EXPECT_NE(tail.find(chosen_line), std::string::npos) << chosen_line << tail;
      // This Migration job and the ones it started all ended OK.
      auto migrations = query("SELECT JobId, JobStatus FROM Job WHERE Type='g' AND JobId>" + last);
      EXPECT_EQ(migrations.size(), c.chosen.size()) << tail;
      for (auto& row : migrations) EXPECT_EQ(row[1], "T") << "Migration JobId " << row[0] << "\n" << tail;
      for (size_t i = 0; i < ids.size(); i++) {
        const bool moved = std::find(c.chosen.begin(), c.chosen.end(), i) != c.chosen.end();
        auto fresh = query("SELECT JobId, JobStatus FROM Job WHERE PriorJobId=" + ids[i]);
        EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + ids[i])[0][0], moved ? "M" : "B") << "backup " << i;
        if (!moved) {
          EXPECT_TRUE(fresh.empty()) << "backup " << i << " was copied\n" << tail;
          EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + ids[i]).size(), files[i]) << "backup " << i;
          continue;
        }
        EXPECT_TRUE(purged(ids[i])) << "backup " << i;
        ASSERT_EQ(fresh.size(), 1u) << "backup " << i << "\n" << tail;
        EXPECT_EQ(fresh[0][1], "T") << "backup " << i;
        EXPECT_EQ(query("SELECT FileId FROM File WHERE JobId=" + fresh[0][0]).size(), files[i]) << "backup " << i;
        EXPECT_EQ(query("SELECT PoolId FROM Job WHERE JobId=" + fresh[0][0]),
                  query("SELECT PoolId FROM Pool WHERE Name='Next'")) << "backup " << i;
      }
    }
  }
};

TEST_F(MigrateSelectionE2e, SelectionByNameQueryOrJobIdMigratesTheRightEarlierJobs) {
  run_cases({
      {"Job", "PJob", {"job=E2eJob", "job=E2eOther", "job=E2eJob"}, {}, "run job=ByJob yes", {0, 2}},
      // The jobs migrated above are still in the pool, marked migrated: only
      // the new backup is chosen.
      {"Job again", "PJob", {"job=E2eJob"}, {}, "run job=ByJob yes", {0}},
      {"Client", "PClient", {"job=E2eJob", "job=E2eJob client=road-fd"}, {}, "run job=ByClient yes", {1}},
      {"SQLQuery", "PSql", {"job=E2eJob", "job=E2eJob fileset=Small"}, {}, "run job=BySql yes", {1}},
      // A JobId given on the run line is migrated alone, whatever the
      // selection type would choose.
      {"jobid=", "PId", {"job=E2eJob", "job=E2eJob"}, {}, "run job=ById jobid=#1 yes", {1}},
  });
}

TEST_F(MigrateSelectionE2e, SelectionByVolumeOrPoolMigratesTheRightEarlierJobs) {
  run_cases({
      {"Volume", "PVol", {"job=E2eJob", "job=E2eJob"}, {}, "run job=ByVolume yes", {1}},
      {"SmallestVolume", "PSmall", {"job=E2eJob", "job=E2eJob fileset=Small"}, {}, "run job=BySmallest yes", {1}},
      {"OldestVolume", "POld", {"job=E2eJob", "job=E2eJob"}, {aged(0, 2009), aged(1, 2001)}, "run job=ByOldest yes",
       {1}},
      // Three volumes of about 0.7 MB above a high mark of 1 MB: the two
      // oldest go, leaving one below the low mark. The job's name has
      // blanks: the run line started for the first JobId must keep it whole.
      {"PoolOccupancy", "POcc", {"job=E2eJob", "job=E2eJob", "job=E2eJob"},
       {aged(0, 2002), aged(1, 2001), aged(2, 2003)}, "run job=\"By occupancy\" yes", {1, 0}},
      {"PoolTime", "PTime", {"job=E2eJob", "job=E2eJob"},
       {"UPDATE Job SET RealEndTime='2001-01-01 00:00:00' WHERE JobId=#1"}, "run job=ByTime yes", {1}},
  });
}

// Two runs of one Migration job queued at once: the second finds the one
// backup taken by the first and has nothing to do.
TEST_F(MigrateSelectionE2e, JobQueuedForMigrationIsNotChosenAgain) {
  std::string backup_id;
  size_t files = 0;
  ASSERT_NO_FATAL_FAILURE(backup("run job=E2eJob pool=PBusy yes", &backup_id, &files));
  const std::string out = console({"run job=ByBusy yes", "run job=ByBusy yes"});
  ASSERT_EQ(count(out, "Job queued. JobId="), 2u) << out;
  const std::string first = queued_jobid(out.substr(0, out.rfind("Job queued. JobId="))), second = queued_jobid(out);
  ASSERT_TRUE(jobs_ended(60)) << log();
  wait_for([&] { return count(log(), "Termination:            Migration") == 2; }, 8);
  EXPECT_EQ(job_status(first), "T") << log();
  EXPECT_EQ(job_status(second), "T") << log();
  EXPECT_NE(log().find("JobId " + second + ": No JobIds found to migrate.\n"), std::string::npos) << log();
  EXPECT_NE(log().find("Termination:            Migration -- no files to migrate\n"), std::string::npos) << log();
  auto fresh = query("SELECT JobStatus FROM Job WHERE PriorJobId=" + backup_id);
  ASSERT_EQ(fresh.size(), 1u) << log();
  EXPECT_EQ(fresh[0][0], "T");
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + backup_id)[0][0], "M");
}

// The Pool Next holds one volume of 300 KB: the copy of the 0.7 MB backup
// fills it and then waits for another, in the middle of the job, where the
// Storage daemon is killed. Then a run with room in the pool moves the job.
TEST_F(MigrateRoadE2e, StorageDaemonKilledMidMigrationLeavesTheEarlierJobWholeAndMovableAgain) {
  mark_tree();
  next_extra_ = " Maximum Volumes = 1\n Maximum Volume Bytes = 300 KB\n";
  ASSERT_NO_FATAL_FAILURE(start(move_job("MoveIt", "PId", " Selection Type = OldestVolume\n")));
  std::string backup_id;
  size_t files = 0;
  ASSERT_NO_FATAL_FAILURE(backup("run job=E2eJob pool=PId yes", &backup_id, &files));
  const std::string file_rows = "SELECT * FROM File WHERE JobId=" + backup_id + " ORDER BY FileId";
  const std::string media_rows = "SELECT * FROM JobMedia WHERE JobId=" + backup_id + " ORDER BY JobMediaId";
  const auto file_before = query(file_rows), media_before = query(media_rows);
  ASSERT_FALSE(media_before.empty());

  const std::string mig = queued_jobid(console({"run job=MoveIt jobid=" + backup_id + " yes"}));
  ASSERT_FALSE(mig.empty()) << log();
  ASSERT_TRUE(wait_for([&] { return log().find("Cannot find any appendable volumes") != std::string::npos; }, 60))
      << log();
  kill(sd_pid_, SIGKILL);
  waitpid(sd_pid_, nullptr, 0);
  sd_pid_ = -1;
  ASSERT_TRUE(jobs_ended(30)) << log();
  wait_for([&] { return log().find("Termination:            *** Migration Error ***") != std::string::npos; }, 8);
  const std::string status = job_status(mig);
  EXPECT_TRUE(status == "E" || status == "f") << status << "\n" << log();
  EXPECT_NE(log().find("Termination:            *** Migration Error ***"), std::string::npos) << log();

  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + backup_id)[0][0], "B");
  EXPECT_EQ(query(file_rows), file_before);
  EXPECT_EQ(query(media_rows), media_before);
  // Whatever the copy wrote is not taken for the earlier job's.
  for (auto& row : query("SELECT JobStatus FROM Job WHERE PriorJobId=" + backup_id)) EXPECT_NE(row[0], "T");

  ASSERT_NO_FATAL_FAILURE(start_sd());
  EXPECT_EQ(restored_differences(backup_id, dir_ + "/restored"), "") << read_file(w_ + "/fd.log");

  // With room in the pool Next, a second run through the restarted daemon
  // moves the job whole, over several volumes, past the first run's leavings.
  query("UPDATE Pool SET MaxVols=0 WHERE Name='Next'");
  const std::string again = run_to_end("run job=MoveIt jobid=" + backup_id + " yes");
  ASSERT_EQ(job_status(again), "T") << log();
  auto fresh = query("SELECT JobId FROM Job WHERE PriorJobId=" + backup_id + " AND JobStatus='T'");
  ASSERT_EQ(fresh.size(), 1u) << log();
  EXPECT_TRUE(purged(backup_id));
  EXPECT_GT(query("SELECT DISTINCT MediaId FROM JobMedia WHERE JobId=" + fresh[0][0]).size(), 1u);
  EXPECT_EQ(restored_differences(fresh[0][0], dir_ + "/again"), "") << read_file(w_ + "/fd.log");
}

// The Director dies in the middle of a migration: the new job's row says it
// runs, not that it ended well, and the next Director marks it failed.
TEST_F(MigrateRoadE2e, DirectorKilledMidMigrationLeavesNoFinishedLookingJob) {
  next_extra_ = " Maximum Volumes = 1\n Maximum Volume Bytes = 300 KB\n";
  const std::string moves = move_job("MoveIt", "PId", " Selection Type = OldestVolume\n");
  ASSERT_NO_FATAL_FAILURE(start(moves));
  std::string backup_id;
  size_t files = 0;
  ASSERT_NO_FATAL_FAILURE(backup("run job=E2eJob pool=PId yes", &backup_id, &files));
  const std::string mig = queued_jobid(console({"run job=MoveIt jobid=" + backup_id + " yes"}));
  ASSERT_FALSE(mig.empty()) << log();
  ASSERT_TRUE(wait_for([&] { return log().find("Cannot find any appendable volumes") != std::string::npos; }, 60))
      << log();
  const auto fresh = query("SELECT JobId,JobStatus FROM Job WHERE Type='B' AND JobId>" + mig);
  ASSERT_EQ(fresh.size(), 1u) << log();
  EXPECT_EQ(fresh[0][1], "R") << log();
  kill(dir_pid_, SIGKILL);
  waitpid(dir_pid_, nullptr, 0);
  dir_pid_ = -1;
  ASSERT_NO_FATAL_FAILURE(start(moves));
  EXPECT_TRUE(wait_for([&] { return job_status(fresh[0][0]) == "f"; }, 10)) << job_status(fresh[0][0]) << log();
  EXPECT_EQ(job_status(mig), "f") << log();
  EXPECT_EQ(query("SELECT Type FROM Job WHERE JobId=" + backup_id)[0][0], "B");
}

}  // namespace
