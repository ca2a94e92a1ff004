// Tests of the Migration job's set-up, storage check and end: a bootstrap that cannot be written fails the job, an
// earlier job without data is nothing to migrate, two Storage names of one device are the same storage, and what
// each of Migration, Copy and Archive leaves of the earlier job in the catalog.
#include <gtest/gtest.h>

#include <string>

#include "dird/dird_conf.h"
#include "dird/job.h"
#include "dird/migrate.h"
#include "lib/smartall.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

class MigrateJob : public DaemonJobTest {
 protected:
  void SetUp() override {
    DaemonJobTest::SetUp();
    jcr_->JobType = JOBTYPE_MIGRATE;
    fileset_.hdr.name = (char*)"Tree";
    jcr_->fileset = &fileset_;
    rows("INSERT INTO Client (ClientId,Name) VALUES (1,'alpha-fd')");
  }
  void TearDown() override {
    if (jcr_) jcr_->fileset = nullptr;
    DaemonJobTest::TearDown();
  }
  FILESET fileset_{};
};

TEST_F(MigrateJob, UnwritableBootstrapIsAnErrorAndAJobWithoutFilesIsNothingToMigrate) {
  const std::string p = std::to_string(pool_id_);
  // JobId 5 has files but no volume records: its bootstrap cannot be made.
  rows("INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus,JobFiles,JobBytes,PoolId) VALUES "
       "(5,'Nightly.5','Nightly','B','F',1,'T',3,300," + p + "),(6,'Nightly.6','Nightly','B','F',1,'T',0,0," + p + ")");
  jcr_->RestoreJobId = 5;
  EXPECT_FALSE(do_migration_init(jcr_)) << messages_.all();
  EXPECT_TRUE(messages_.has("Could not write the bootstrap file of JobId 5.\n")) << messages_.all();
  EXPECT_FALSE(messages_.has("no data to migrate")) << messages_.all();
  EXPECT_EQ(jcr_->mig_jcr, nullptr);

  jcr_->RestoreJobId = 6;
  EXPECT_TRUE(do_migration_init(jcr_)) << messages_.all();
  EXPECT_TRUE(messages_.has("Previous Job has no data to migrate.\n")) << messages_.all();
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_OK);
  EXPECT_EQ(jcr_->mig_jcr, nullptr);
}

TEST_F(MigrateJob, SameStorageMeansSameAddressPortAndDevice) {
  STORE_DEVICE other_dev{};
  other_dev.hdr.name = (char*)"dev2";
  alist other_devices(2, not_owned_by_alist);
  other_devices.append(&other_dev);
  struct Case {
    const char* what;
    const char* address;
    uint32_t port;
    bool other_device;
    bool same;
  } cases[] = {
      {"another name of the same device", "127.0.0.1", 9103, false, true},
      {"another port", "127.0.0.1", 9104, false, false},
      {"another address", "127.0.0.2", 9103, false, false},
      {"another device", "127.0.0.1", 9103, true, false},
  };
  store_.address = (char*)"127.0.0.1";
  store_.sd_port = 9103;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    STORE twin = store_;
    twin.hdr.name = (char*)"twin";
    twin.address = (char*)c.address;
    twin.sd_port = c.port;
    if (c.other_device) twin.device = &other_devices;
    EXPECT_EQ(same_storage(&store_, &twin), c.same);
  }
}

// The end of a job the Storage daemon reported 'T': earlier JobId 5 in pool
// Default with two files on volume A-1, new JobId 9 in pool Next with the two
// files the Storage daemon's attribute records gave it on volume B-1.
TEST_F(MigrateJob, EndKeepsTheEarlierJobOnlyForACopyAndOnlyACompleteCopyReleasesIt) {
  const std::string a = std::to_string(pool_id_), b = std::to_string(make_pool("Next"));
  struct Case {
    int type;
    uint32_t files_written;
    const char* termination;
    const char* earlier_type;  // of JobId 5 afterwards
    size_t earlier_rows;       // its File and JobMedia rows afterwards
  } cases[] = {
      {JOBTYPE_MIGRATE, 2, "Migration OK", "M", 0},
      {JOBTYPE_ARCHIVE, 2, "Archive OK", "M", 0},
      {JOBTYPE_COPY, 2, "Copy OK", "B", 3},
      {JOBTYPE_MIGRATE, 1, "*** Migration Error ***", "B", 3},
      {JOBTYPE_ARCHIVE, 1, "*** Archive Error ***", "B", 3},
      {JOBTYPE_COPY, 1, "*** Copy Error ***", "B", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, (char)c.type) + " " + c.termination);
    for (const char* t : {"Job", "File", "JobMedia", "Media"}) rows(std::string("DELETE FROM ") + t);
    const uint32_t vol_a = make_volume("A-1", pool_id_, "Used");
    const uint32_t vol_b = make_volume("B-1", std::stoul(b), "Append");
    rows("INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus,JobFiles,JobBytes,PoolId,StartTime,"
         "EndTime,JobTDate) VALUES (5,'Nightly.5','Nightly','B','F',1,'T',2,20," + a +
         ",'2026-12-20 20:00:00','2026-12-20 20:05:00',1766260800),"
         "(7,'Move.7','Move','" + std::string(1, (char)c.type) + "','F',1,'R',0,0," + b + ",NULL,NULL,0),"
         "(9,'Nightly.9','Nightly','B','F',1,'R',0,0," + b + ",NULL,NULL,0)");
    for (const char* id : {"5", "9"}) {
      rows(std::string("INSERT INTO File (FileIndex,JobId,PathId,FilenameId,LStat) VALUES (1,") + id + ",1,1,'x'),(2," +
           id + ",1,2,'x')");
    }
    rows("INSERT INTO JobMedia (JobId,MediaId,FirstIndex,LastIndex) VALUES (5," + std::to_string(vol_a) +
         ",1,2),(9," + std::to_string(vol_b) + ",1,2)");

    jcr_->JobType = c.type;
    jcr_->end_claimed = false;
    set_jcr_job_status(jcr_, JOBSTAT_OK);
    jcr_->prior_job_record = JOB_DBR{};
    jcr_->prior_job_record.JobId = 5;
    ASSERT_TRUE(db_get_job_record(jcr_, db_, &jcr_->prior_job_record)) << db_strerror(db_);
    jcr_->ExpectedFiles = 2;
    jcr_->SDJobFiles = c.files_written;
    jcr_->SDJobBytes = 20;
    jcr_->MediaId = vol_b;
    DIR_JCR* mjcr = new_jcr<DIR_JCR>(nullptr);
    mjcr->JobId = 9;
    bstrncpy(mjcr->Job, "Nightly.9", sizeof(mjcr->Job));
    mjcr->JobType = JOBTYPE_BACKUP;
    mjcr->JobLevel = LEVEL_FULL;
    mjcr->db = db_;
    mjcr->job = &job_res_;
    mjcr->job_record = jcr_->prior_job_record;
    mjcr->job_record.JobId = 9;
    jcr_->mig_jcr = mjcr;

    end_good_migration(jcr_);
    EXPECT_EQ(jcr_->mig_jcr, nullptr);
    EXPECT_TRUE(messages_.has(std::string("Termination:            ") + c.termination + "\n")) << messages_.all();
    EXPECT_EQ(rows("SELECT Type FROM Job WHERE JobId=5"), (std::vector<std::vector<std::string>>{{c.earlier_type}}));
    EXPECT_EQ(rows("SELECT FileId FROM File WHERE JobId=5").size() + rows("SELECT JobMediaId FROM JobMedia WHERE JobId=5").size(),
              c.earlier_rows);
    // The job itself keeps its own letter; the new job is a Backup job that
    // names the earlier one and owns its own rows, whatever the kind.
    EXPECT_EQ(rows("SELECT Type FROM Job WHERE JobId=7")[0][0], std::string(1, (char)c.type));
    EXPECT_EQ(rows("SELECT Type,PriorJobId,StartTime FROM Job WHERE JobId=9"),
              (std::vector<std::vector<std::string>>{{"B", "5", "2026-12-20 20:00:00"}}));
    EXPECT_EQ(rows("SELECT FileIndex FROM File WHERE JobId=9 ORDER BY FileIndex"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
    EXPECT_EQ(rows("SELECT MediaId FROM JobMedia WHERE JobId=9")[0][0], std::to_string(vol_b));
  }
}

}  // namespace
}  // namespace dirtest
