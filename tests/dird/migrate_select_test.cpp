// Tests of migration job selection: each selection type over a seeded catalog, and what is skipped or refused.
#include <gtest/gtest.h>

#include <string>

#include "dird/migrate_select.h"
#include "lib/jcr.h"
#include "lib/smartall.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

// Pool Default holds V1 (oldest, 1000 bytes; jobs 1 and 2), V2 (500 bytes;
// job 2 goes on there), V3 "O'Brien" (2000 bytes; job 3) and V4, still
// appended to (100 bytes). Pool Other holds job 4. MediaId 1 is V1, which
// holds JobId 1.
class MigrateSelect : public DaemonJobTest {
 protected:
  void SetUp() override {
    DaemonJobTest::SetUp();
    jcr_->JobType = JOBTYPE_MIGRATE;
    const uint32_t other = make_pool("Other");
    v1_ = make_volume("V1", pool_id_, "Full", 100);
    make_volume("V2", pool_id_, "Used", 200);
    make_volume("O'Brien", pool_id_, "Full", 300);
    make_volume("V4", pool_id_, "Append", 400);
    make_volume("X1", other, "Full", 50);
    const std::string p = std::to_string(pool_id_), o = std::to_string(other);
    rows("UPDATE Media SET VolBytes=1000 WHERE VolumeName='V1'");
    rows("UPDATE Media SET VolBytes=500 WHERE VolumeName='V2'");
    rows("UPDATE Media SET VolBytes=2000 WHERE VolumeName='O''Brien'");
    rows("UPDATE Media SET VolBytes=100 WHERE VolumeName='V4'");
    rows("INSERT INTO Client (ClientId,Name) VALUES (1,'alpha-fd'),(2,'beta-fd')");
    rows("INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus,JobBytes,PoolId,StartTime,RealEndTime) "
         "VALUES (1,'Nightly.1','Nightly','B','F',1,'T',600," + p + ",'2020-01-01 01:00:00','2020-01-01 02:00:00'),"
         "(2,'Nightly.2','Nightly','B','F',1,'T',700," + p + ",'2020-01-02 01:00:00','2999-01-01 00:00:00'),"
         "(3,'Weekly.3','Weekly','B','F',2,'T',1500," + p + ",'2020-01-03 01:00:00','2999-01-01 00:00:00'),"
         "(4,'Nightly.4','Nightly','B','F',1,'T',9," + o + ",'2020-01-04 01:00:00','2020-01-01 00:00:00')");
    rows("INSERT INTO JobMedia (JobId,MediaId) SELECT 1,MediaId FROM Media WHERE VolumeName='V1'");
    rows("INSERT INTO JobMedia (JobId,MediaId) SELECT 2,MediaId FROM Media WHERE VolumeName IN ('V1','V2')");
    rows("INSERT INTO JobMedia (JobId,MediaId) SELECT 3,MediaId FROM Media WHERE VolumeName='O''Brien'");
    rows("INSERT INTO JobMedia (JobId,MediaId) SELECT 4,MediaId FROM Media WHERE VolumeName='X1'");
  }
  // The messages since the `from`th, as one text.
  std::string since(size_t from) {
    std::string t;
    auto e = messages_.entries();
    for (size_t i = from; i < e.size(); i++) t += e[i].text;
    return t;
  }
  size_t mark() { return messages_.entries().size(); }
  static bool has(const std::string& all, const char* part) { return all.find(part) != std::string::npos; }
  uint32_t v1_ = 0;
};

TEST_F(MigrateSelect, EachSelectionTypeChoosesItsJobs) {
  struct Case {
    int type;
    const char* pattern;
    uint64_t high, low, time;
    MigrationChoice outcome;
    const char* ids;
    const char* message;
  } cases[] = {
      {1, nullptr, 0, 0, 0, MigrationChoice::chosen, "2", "were chosen to be migrated: 2\n"},
      {2, nullptr, 0, 0, 0, MigrationChoice::chosen, "1,2", "The following 2 JobIds were chosen"},
      // Below the high mark nothing moves.
      {3, nullptr, 4000, 0, 0, MigrationChoice::nothing_to_do, "", "No Volumes found to migrate.\n"},
      // V1 takes 1300 off 3600: at or below 2500, so V2 is not looked at.
      {3, nullptr, 3000, 2500, 0, MigrationChoice::chosen, "1,2", "chosen"},
      // Job 2 on V2 was already counted with V1: its bytes come off once, so
      // 2300 is still above 1700 and V3 is taken too.
      {3, nullptr, 3000, 1700, 0, MigrationChoice::chosen, "1,2,3", "chosen"},
      {4, nullptr, 0, 0, 86400, MigrationChoice::chosen, "1", "chosen"},
      {5, "^alpha", 0, 0, 0, MigrationChoice::chosen, "1,2", "chosen"},
      {5, "^zzz", 0, 0, 0, MigrationChoice::nothing_to_do, "", "No Clients found to migrate.\n"},
      {5, nullptr, 0, 0, 0, MigrationChoice::error, "", "No Migration Client selection pattern specified.\n"},
      {6, "Brien", 0, 0, 0, MigrationChoice::chosen, "3", "chosen"},
      {7, "^Weekly$", 0, 0, 0, MigrationChoice::chosen, "3", "chosen"},
      {7, "(", 0, 0, 0, MigrationChoice::error, "", "Could not compile regex pattern \"(\""},
      {8, "SELECT JobId FROM Job WHERE JobId>=2 ORDER BY JobId", 0, 0, 0, MigrationChoice::chosen, "2,3,4",
       "chosen"},
      {8, nullptr, 0, 0, 0, MigrationChoice::error, "", "No Migration SQL selection pattern specified.\n"},
      {8, "SELECT nothing FROM Nowhere", 0, 0, 0, MigrationChoice::error, "", "SQL failed. ERR="},
      {9, nullptr, 0, 0, 0, MigrationChoice::error, "", "Unknown Migration Selection Type.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + (c.pattern ? c.pattern : "-") + " low " + std::to_string(c.low));
    const size_t from = mark();
    job_res_.selection_type = c.type;
    job_res_.selection_pattern = (char*)c.pattern;
    pool_.migration_high_bytes = c.high;
    pool_.migration_low_bytes = c.low;
    pool_.migration_time = (int64_t)c.time;
    idpkt ids;
    EXPECT_EQ(find_migration_jobids(jcr_, &pool_, &ids), c.outcome) << since(from);
    EXPECT_EQ(ids.text(), c.ids);
    EXPECT_TRUE(has(since(from), c.message)) << since(from);
  }
  job_res_.selection_pattern = nullptr;
  EXPECT_EQ(v1_, 1u);  // the MediaId equal to a JobId on it did not hide the job
}

TEST_F(MigrateSelect, GivenJobIdIsTheOneMigratedAndQueuedOnesAreNotChosenAgain) {
  job_res_.selection_type = 2;
  jcr_->RestoreJobId = 3;
  {
    const size_t from = mark();
    ASSERT_EQ(select_migration_jobs(jcr_, &pool_), MigrationChoice::chosen) << since(from);
    EXPECT_EQ(jcr_->prior_job_record.JobId, 3u);
    EXPECT_STREQ(jcr_->prior_job_record.Job, "Weekly.3");
    EXPECT_TRUE(has(since(from), "Migration using JobId=3 Job=Weekly.3\n")) << since(from);
    EXPECT_FALSE(has(since(from), "started")) << since(from);
  }
  jcr_->RestoreJobId = 0;
  // Another migration already queued for JobId 1, a copy running for 2.
  DIR_JCR* queued = new_jcr<DIR_JCR>(nullptr);
  queued->JobType = JOBTYPE_MIGRATE;
  queued->RestoreJobId = 1;
  DIR_JCR* copying = new_jcr<DIR_JCR>(nullptr);
  copying->JobType = JOBTYPE_COPY;
  copying->prior_job_record.JobId = 2;
  {
    const size_t from = mark();
    idpkt ids;
    EXPECT_EQ(find_migration_jobids(jcr_, &pool_, &ids), MigrationChoice::nothing_to_do) << since(from);
    EXPECT_TRUE(has(since(from), "No JobIds found to migrate.\n")) << since(from);
  }
  // An Archive job moves its JobId as a migration does.
  copying->JobType = JOBTYPE_ARCHIVE;
  {
    idpkt ids;
    EXPECT_EQ(find_migration_jobids(jcr_, &pool_, &ids), MigrationChoice::nothing_to_do);
  }
  copying->JobType = JOBTYPE_BACKUP;
  {
    idpkt ids;
    EXPECT_EQ(find_migration_jobids(jcr_, &pool_, &ids), MigrationChoice::chosen);
    EXPECT_EQ(ids.text(), "2");
  }
  b_free_jcr(queued);
  b_free_jcr(copying);
}

// A job migrated earlier stays in the pool marked 'M', with nothing left to
// read: selection by Job name passes it over.
TEST_F(MigrateSelect, JobSelectionPassesOverJobsAlreadyMigrated) {
  rows("INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus,JobBytes,PoolId,StartTime) VALUES "
       "(5,'Weekly.5','Weekly','M','F',2,'T',80," + std::to_string(pool_id_) + ",'2019-01-01 01:00:00')");
  job_res_.selection_type = 7;
  job_res_.selection_pattern = (char*)"^Weekly$";
  idpkt ids;
  EXPECT_EQ(find_migration_jobids(jcr_, &pool_, &ids), MigrationChoice::chosen) << messages_.all();
  EXPECT_EQ(ids.text(), "3");
  job_res_.selection_pattern = nullptr;
}

TEST_F(MigrateSelect, UnknownJobIdIsAnError) {
  jcr_->RestoreJobId = 99;
  EXPECT_EQ(select_migration_jobs(jcr_, &pool_), MigrationChoice::error);
  EXPECT_TRUE(messages_.has("Could not get job record for JobId 99 to migrate. ERR=")) << messages_.all();
}

}  // namespace
}  // namespace dirtest
