// Delete, create and add through the console port on a seeded catalog: bounded and confirmed job deletes under the access lists, pools with volumes kept, volume counts as created.
#include "tests/dird/console_catalog_fixture.h"

namespace {

using namespace e2e;

// Runs delete, create and add in console sessions, then reads the Job, Pool and Media rows with
// its own SQL, so that a printed answer alone does not pass. Each test calls start_seeded() first:
// it brings up the Director, creates the tables by a first command and sets full_ and other_,
// which later statements paste into their SQL. Inside a test the steps share one catalog and build
// on each other's volume counts and deleted ids, so moving or adding a step changes the numbers
// expected after it.
class ConsoleCatalogMaint : public ConsoleCatalog {
 protected:
  size_t jobs() { return query("SELECT JobId FROM Job").size(); }
  bool job_exists(int id) { return query("SELECT JobId FROM Job WHERE JobId=" + std::to_string(id)).size() == 1; }
  // The stored counter, which can differ from the number of Media rows. The pool must exist,
  // because the first row is read without a check.
  std::string num_vols(const std::string& pool) { return query("SELECT NumVols FROM Pool WHERE Name='" + pool + "'")[0][0]; }
};

TEST_F(ConsoleCatalogMaint, DeleteJobsVolumesAndPools) {
  start_seeded();
  for (int id = 4; id <= 9; id++) {
    // Same job name and client as seeded job 1, so these rows also pass the lists of "clerk". With
    // seeded jobs 1 to 3 the catalog now holds 9 jobs.
    exec("INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus) VALUES (" + std::to_string(id) +
         ",'E2eJob.x" + std::to_string(id) + "','E2eJob','B','F',1,'T')");
  }
  // Lists and ranges: the count is confirmed first; "no" deletes nothing.
  std::string out = console({"delete jobid=3,5-7", "no"});
  // 3,5-7 expands to 3, 5, 6 and 7, hence 4.
  EXPECT_TRUE(has(out, "This command will delete 4 Job(s) and their records from the catalog.\n")) << out;
  EXPECT_TRUE(has(out, "Nothing done.\n")) << out;
  EXPECT_EQ(jobs(), 9u);
  out = console({"delete jobid=3,5-7", "yes"});
  for (int id : {3, 5, 6, 7}) {
    EXPECT_TRUE(has(out, "Job " + std::to_string(id) + " and associated records deleted from the catalog.\n")) << out;
    EXPECT_FALSE(job_exists(id));
  }
  // The keyword may be repeated, and a trailing yes on the command line stands in for the answer
  // to the prompt.
  out = console({"delete jobid=8 jobid=9 yes"});
  EXPECT_FALSE(job_exists(8) || job_exists(9)) << out;
  // Bad lists and unbounded ranges delete nothing.
  for (const char* bad : {"jobid=1-4000000000", "jobid=4-1", "jobid=1,x", "jobid=1;2", "jobid=0", "jobid=-4"}) {
    out = console({std::string("delete ") + bad + " yes"});
    // Either refusal will do. Several of these lists begin with a valid id, so jobs 1 and 4
    // surviving shows that no part of a bad list is carried out, and that -4 is not read as 4.
    EXPECT_TRUE(has(out, "Invalid JobId") || has(out, "Too many JobIds")) << bad << "\n" << out;
    EXPECT_TRUE(job_exists(1) && job_exists(4)) << bad << "\n" << out;
  }
  // The restricted console deletes only jobs of its lists.
  out = console({"delete jobid=1,2,4 yes"}, "clerk");
  // Job 2 is named Secret, which the JobACL of "clerk" lacks. Job 4 comes after it in the list and
  // is still deleted: a refused id is skipped and does not end the command.
  EXPECT_TRUE(has(out, "No authorization for JobId 2.\n")) << out;
  EXPECT_TRUE(job_exists(2));
  EXPECT_FALSE(job_exists(1) || job_exists(4)) << out;

  // A pool that still holds volumes stays.
  out = console({"delete pool=Other", "yes"});
  EXPECT_TRUE(has(out, "Pool \"Other\" still has 1 Volume(s): it is not deleted.\n")) << out;
  EXPECT_FALSE(pool_id("Other").empty());
  out = console({"delete volume=Other-A", "no"});
  EXPECT_TRUE(has(out, "This command will delete volume Other-A\n")) << out;
  EXPECT_EQ(media_field("Other-A", "VolStatus"), "Append");
  out = console({"delete volume=Other-A", "yes"});
  // An empty string means the row is gone, since the seeded status was Append.
  EXPECT_EQ(media_field("Other-A", "VolStatus"), "") << out;
  // Deleting the volume also lowers the pool's counter from 1 to 0; only then can the pool itself
  // be deleted below.
  EXPECT_EQ(num_vols("Other"), "0") << out;
  out = console({"delete pool=Other", "no"});
  EXPECT_FALSE(pool_id("Other").empty()) << out;
  out = console({"delete pool=Other", "yes"});
  EXPECT_TRUE(pool_id("Other").empty()) << out;
  out = console({"delete", "."});
  EXPECT_TRUE(has(out, "Nothing done.\n")) << out;
}

TEST_F(ConsoleCatalogMaint, DeleteSkipsARunningJob) {
  // An Admin job whose run script waits for a file stays running meanwhile.
  const std::string marker = dir_ + "/go", started = dir_ + "/started";
  // The script creates one file to report that it runs, then polls every 0.1 s for the other, so
  // the test decides when the job ends.
  write_file(dir_ + "/wait.sh", "touch '" + started + "'\nwhile [ ! -e '" + marker + "' ]; do sleep 0.1; done\n");
  // Sleeper is on the JobACL of "sleepy", so the refusal below comes from the running job and not
  // from the access lists.
  start_seeded("Job {\n Name = Sleeper\n Type = Admin\n Client = e2e-fd\n FileSet = Tree\n Storage = File\n"
               " Messages = Standard\n Pool = Full\n RunBeforeJob = \"/bin/sh " + dir_ + "/wait.sh\"\n}\n"
               "Console {\n Name = sleepy\n Password = \"sleepy-pw\"\n CommandACL = delete, run\n"
               " JobACL = Sleeper\n ClientACL = e2e-fd\n CatalogACL = *all*\n}\n");
  std::string out = console({"run job=Sleeper yes"});
  std::string id = queued_jobid(out);
  ASSERT_FALSE(id.empty()) << out;
  // Waits for both signs: the script has begun, and the job has a status to look up.
  ASSERT_TRUE(wait_for([&] { return access(started.c_str(), F_OK) == 0 && !job_status(id).empty(); }, 20))
      << read_file(w_ + "/dir.log");
  out = console({"delete jobid=" + id + " yes"}, "sleepy");
  EXPECT_TRUE(has(out, "JobId " + id + " is running: it is not deleted.\n")) << out;
  EXPECT_EQ(query("SELECT JobId FROM Job WHERE JobId=" + id).size(), 1u);
  // Releases the script; without this file the job would never end.
  write_file(marker, "");
  EXPECT_TRUE(jobs_ended(30));
}

TEST_F(ConsoleCatalogMaint, CreateAndAdd) {
  start_seeded("Pool {\n Name = Fresh\n Pool Type = Backup\n}\n");
  std::string out = console({"create pool=Full"});
  EXPECT_TRUE(has(out, "Error: Pool Full already exists.\nUse update to change it.\n")) << out;
  EXPECT_FALSE(has(out, "created")) << out;
  exec("DELETE FROM Pool WHERE Name='Fresh'");  // made by the Director at start-up
  out = console({"create pool=Fresh"});
  EXPECT_TRUE(has(out, "Pool Fresh created.\n")) << out;
  EXPECT_FALSE(pool_id("Fresh").empty());

  // A count of 0 makes one volume whose name is taken exactly as typed, with no number added and
  // no start number asked.
  out = console({"add pool=Full storage=File", "0", "Vol1"});
  EXPECT_TRUE(has(out, "1 Volumes created in pool Full\n")) << out;
  EXPECT_EQ(media_field("Vol1", "VolStatus"), "Append");
  EXPECT_EQ(media_field("Vol1", "MediaType"), "File");
  EXPECT_EQ(num_vols("Full"), "3");
  // Start number 0 is refused and asked again; 8 then gives Vol0008 to Vol0010, padded to four
  // digits. The counter goes from 3 to 6.
  out = console({"add pool=Full storage=File", "3", "Vol", "0", "8"});
  EXPECT_TRUE(has(out, "Start number must be greater than zero.\n")) << out;
  EXPECT_TRUE(has(out, "3 Volumes created in pool Full\n")) << out;
  for (const char* v : {"Vol0008", "Vol0009", "Vol0010"}) EXPECT_EQ(media_field(v, "PoolId"), full_) << v;
  EXPECT_EQ(num_vols("Full"), "6");
  // 1001 is refused and 1 accepted, then the 118-character name is refused and the period leaves
  // the dialogue with nothing created.
  out = console({"add pool=Full storage=File", "1001", "1", std::string(118, 'v'), "."});
  EXPECT_TRUE(has(out, "The number must be between 0 and 1000\n")) << out;
  EXPECT_TRUE(has(out, "Volume name too long.\n")) << out;
  // A name already taken stops the run: the count grows by those made.
  out = console({"add pool=Full storage=File", "3", "Vol", "11"});
  EXPECT_TRUE(has(out, "3 Volumes created in pool Full\n")) << out;
  // The name is taken by a volume in the pool Other, so the clash holds across pools.
  exec("INSERT INTO Media (VolumeName,PoolId) VALUES ('Vol0016'," + other_ + ")");
  out = console({"add pool=Full storage=File", "3", "Vol", "15"});
  EXPECT_TRUE(has(out, "1 Volumes created in pool Full\n")) << out;  // Vol0016 is taken
  // 6, plus Vol0011 to Vol0013, plus Vol0015, makes 10.
  EXPECT_EQ(num_vols("Full"), "10") << out;
  EXPECT_EQ(query("SELECT MediaId FROM Media WHERE PoolId=" + full_).size(), 10u);
  // A full pool gets no more volumes.
  exec("UPDATE Pool SET MaxVols=10 WHERE Name='Full'");
  out = console({"add pool=Full storage=File", "20", "0", "."});
  // The question comes once for each of the three answers: it returns after 20 and after 0, and
  // the period ends it.
  EXPECT_EQ(count(out, "Enter new maximum (zero for unlimited): "), 3u) << out;
  EXPECT_EQ(query("SELECT MediaId FROM Media WHERE PoolId=" + full_).size(), 10u);
}

// Add counts its volumes in the catalog, not in the copy of the pool it read
// before its questions: a volume labelled meanwhile stays counted, a pool
// column changed meanwhile stays changed, and a pool filled meanwhile gets
// no volume beyond its maximum.
TEST_F(ConsoleCatalogMaint, AddCountsVolumesMadeMeanwhile) {
  start_seeded();
  // Stands in for another session that labels a volume: it adds the row and raises the counter
  // together, so the two stay equal.
  auto label_one = [&](const std::string& name) {
    exec("INSERT INTO Media (VolumeName,MediaType,PoolId,VolStatus) VALUES ('" + name + "','File'," + full_ +
         ",'Append')");
    exec("UPDATE Pool SET NumVols=NumVols+1 WHERE PoolId=" + full_);
  };
  auto real_count = [&] { return std::to_string(query("SELECT MediaId FROM Media WHERE PoolId=" + full_).size()); };
  {
    LiveConsole live(w_, dir_port_, "");
    live.send("add pool=Full storage=File");
    live.send("2");
    // At this prompt the add has already read the pool, so the changes below fall between its read
    // and its write.
    ASSERT_TRUE(live.wait_output("Enter base volume name: ", 20)) << live.output();
    label_one("Labelled1");
    exec("UPDATE Pool SET MaxVolJobs=9 WHERE PoolId=" + full_);
    live.send("Add");
    live.send("1");
    EXPECT_TRUE(live.wait_output("2 Volumes created in pool Full\n", 20)) << live.output();
    live.finish(10);
  }
  // 2 seeded, 1 labelled meanwhile and 2 added. Writing back the count read at the start would
  // give 4.
  EXPECT_EQ(num_vols("Full"), "5");
  EXPECT_EQ(real_count(), "5");
  EXPECT_EQ(query("SELECT MaxVolJobs FROM Pool WHERE Name='Full'")[0][0], "9");

  // The pool holds 5 volumes, which leaves room for one; the prompt below therefore shows Max=1.
  exec("UPDATE Pool SET MaxVols=6 WHERE PoolId=" + full_);
  const std::string files = w_ + "/second";
  mkdir(files.c_str(), 0700);
  LiveConsole live(files, dir_port_, "");
  live.send("add pool=Full storage=File");
  ASSERT_TRUE(live.wait_output("Max=1: ", 20)) << live.output();
  live.send("1");
  ASSERT_TRUE(live.wait_output("Enter base volume name: ", 20)) << live.output();
  // Takes the last free place after the add has accepted a count of 1, so the limit has to be
  // checked again when the volume is created.
  label_one("Labelled2");
  live.send("Late");
  live.send("1");
  EXPECT_TRUE(live.wait_output("Pool already has maximum volumes=6\n", 20)) << live.output();
  live.finish(10);
  // Base name Late with start number 1 would have given Late0001.
  EXPECT_EQ(media_field("Late0001", "PoolId"), "") << live.output();
  EXPECT_EQ(num_vols("Full"), "6");
  EXPECT_EQ(real_count(), "6");
}

}  // namespace
