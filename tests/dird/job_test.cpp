// Tests of job records: unique names, defaults by job type, storage origins, cancel of a waiting job, Max Run Time.
#include "dird/job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dird/dir_jcr.h"
#include "dird/pool_record.h"
#include "dird/console/ua.h"
#include "dird_test_util.h"
#include "lib/md5.h"

namespace {

// Builds one Job resource as configuration text. `more` goes in just before the closing brace, so
// it must be whole lines, each ending in a newline. The name is quoted so that one with a blank in
// it still parses. The Client, FileSet, Pool, Storage and Messages it names are not defined here
// and have to come from the base configuration.
std::string job_res(const std::string& name, const std::string& type, const std::string& more = "") {
  return "Job {\n  Name = \"" + name + "\"\n  Type = " + type +
         "\n  Messages = Standard\n  Pool = Default\n  Client = cl\n  FileSet = FS\n  Storage = File\n" + more +
         "}\n";
}

class Jobs : public ::testing::Test {
 protected:
  std::string dir;
  // Each test gets its own directory and a newly loaded configuration. A failed load is a fatal
  // failure, so the test body does not run on missing resources. AdminJob, which some tests use,
  // is not in this extra text but comes from `base_config`.
  void SetUp() override {
    dir = dirtest::make_temp_dir();
    std::string extra = job_res("Back", "Backup") + job_res("Ver", "Verify") + job_res("Rest", "Restore") +
                        job_res("FullBack", "Backup", "  Level = Full\n") +
                        job_res("With Blanks", "Admin", "  Max Run Time = 10\n") +
                        job_res(std::string(120, 'x'), "Admin");
    ASSERT_TRUE(dirtest::load_config(dirtest::write_file(dir, "dir.conf", dirtest::base_config(dir, extra))));
  }
  // The cast is unchecked: the resource code asked for must be the one that stands for JOB.
  JOB* job(const std::string& name) { return (JOB*)GetResWithName(DIR_RES_JOB, name.c_str()); }
};

TEST_F(Jobs, DefaultsByJobTypeTable) {
  struct Case {
    const char* job;
    int level;
    bool reads;  // the storage goes to the read list
  } cases[] = {
      {"Back", LEVEL_INCREMENTAL, false}, {"FullBack", LEVEL_FULL, false}, {"Ver", LEVEL_VERIFY_CATALOG, true},
      {"Rest", LEVEL_NONE, true},         {"AdminJob", LEVEL_NONE, false},
  };
  for (const auto& c : cases) {
    DIR_JCR* jcr = new_dir_jcr();
    set_jcr_defaults(jcr, job(c.job));
    EXPECT_EQ(jcr->JobLevel, c.level) << c.job;
    EXPECT_EQ(jcr->JobPriority, 10) << c.job;
    EXPECT_STREQ(jcr->client_name, "cl") << c.job;
    EXPECT_STREQ(jcr->catalog->hdr.name, "MyCatalog") << c.job;
    EXPECT_STREQ(jcr->pool_origin, "Job resource") << c.job;
    // A job has its storage on one side only: Verify and Restore fill the read side, Backup and
    // Admin the write side. The other side is checked to be null below.
    STORE* chosen = c.reads ? jcr->rstore : jcr->wstore;
    ASSERT_NE(chosen, nullptr) << c.job;
    EXPECT_STREQ(chosen->hdr.name, "File") << c.job;
    EXPECT_STREQ(c.reads ? jcr->read_storage_origin : jcr->write_storage_origin, "Job resource") << c.job;
    EXPECT_EQ(c.reads ? jcr->wstore : jcr->rstore, nullptr) << c.job;
    b_free_jcr(jcr);
  }
}

TEST_F(Jobs, UniqueNamesAreCutBlankFreeAndOneSecondApart) {
  DIR_JCR* a = new_dir_jcr();
  DIR_JCR* b = new_dir_jcr();
  DIR_JCR* c = new_dir_jcr();
  create_unique_job_name(a, "With Blanks");
  create_unique_job_name(b, "With Blanks");
  create_unique_job_name(c, std::string(120, 'x').c_str());
  EXPECT_EQ(std::string(a->Job).rfind("With_Blanks.", 0), 0u) << a->Job;
  // "With_Blanks." is 12 characters and the time 10 + 1 + 8 = 19, so the whole name has 31.
  EXPECT_EQ(strlen(a->Job), strlen("With_Blanks.") + 19);  // %Y-%m-%d_%H.%M.%S
  EXPECT_STRNE(a->Job, b->Job);
  // Both names come from the same text, so only the time can tell them apart. The second call has
  // to move on by a second; more than one is accepted, as the clock may have moved by itself.
  EXPECT_GE(b->start_time, a->start_time + 1);
  // The name is cut, not the time: 106 of the 120 characters stay, then the dot and 19 characters
  // of time, 126 in all.
  EXPECT_EQ(std::string(c->Job).substr(0, 107), std::string(106, 'x') + ".") << c->Job;
  b_free_jcr(a);
  b_free_jcr(b);
  b_free_jcr(c);
}

// Consoles and the job monitor make control records at any rate: they neither wait for
// the one-name-a-second clock nor take a second from the real jobs after them.
TEST_F(Jobs, ControlRecordsNeitherWaitForNorUseUpTheNameClock) {
  DIR_JCR* a = new_dir_jcr();
  create_unique_job_name(a, "Back");
  // Taken after the first name is made, so a wait inside that call is not counted.
  auto t0 = std::chrono::steady_clock::now();
  DIR_JCR* controls[] = {new_control_jcr("*Console*", JOBTYPE_CONSOLE),
                         new_control_jcr("*Console*", JOBTYPE_CONSOLE),
                         new_control_jcr("*JobMonitor*", JOBTYPE_SYSTEM)};
  // If each control record took a second of its own, the three would need more than two seconds,
  // far above this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(std::string(controls[2]->Job).rfind("*JobMonitor*.", 0), 0u) << controls[2]->Job;
  EXPECT_EQ(controls[0]->sched_time, controls[0]->start_time);
  DIR_JCR* b = new_dir_jcr();
  create_unique_job_name(b, "Back");
  // Had the three control records used up seconds, this job would start at least four seconds
  // after the first instead of one.
  EXPECT_EQ(b->start_time, a->start_time + 1);
  for (DIR_JCR* c : controls) b_free_jcr(c);
  b_free_jcr(a);
  b_free_jcr(b);
}

TEST_F(Jobs, StorageChoicesKeepTheirOrigin) {
  DIR_JCR* jcr = new_dir_jcr();
  set_jcr_defaults(jcr, job("Back"));
  STORE* file = (STORE*)GetResWithName(DIR_RES_STORAGE, "File");
  USTORE us;
  us.store = file;
  us.store_source = "Run storage override";
  // The defaults already chose File for this job, so the override names the same STORE and only
  // the origin text changes.
  set_wstorage(jcr, &us);
  EXPECT_EQ(jcr->write_storages->size(), 1);  // already in the list: not added twice
  EXPECT_STREQ(jcr->write_storage_origin, "Run storage override");
  USTORE none;
  // With a null last argument the storage is taken from the Job resource, and the origin text says
  // so.
  get_job_storage(&none, job("Back"), nullptr);
  EXPECT_EQ(none.store, file);
  EXPECT_STREQ(none.store_source, "Job resource");
  free_rwstorage(jcr);
  EXPECT_EQ(jcr->wstore, nullptr);
  EXPECT_EQ(jcr->write_storages, nullptr);
  b_free_jcr(jcr);
}

TEST_F(Jobs, CancelOfAWaitingJobOnlyMarksIt) {
  DIR_JCR* jcr = new_dir_jcr();
  set_jcr_defaults(jcr, job("AdminJob"));
  jcr->JobId = 77;
  // The record is never queued or run; JobId, name and status are set by hand because the cancel
  // message and its effect depend on them.
  bstrncpy(jcr->Job, "AdminJob.waiting", sizeof(jcr->Job));
  set_jcr_job_status(jcr, JOBSTAT_WAIT_STORAGE);
  DIR_JCR* control = new_control_jcr("*Console*", JOBTYPE_CONSOLE);
  EXPECT_EQ(control->JobId, 0u);
  EXPECT_EQ(control->JobStatus, JOBSTAT_RUNNING);
  EXPECT_EQ(std::string(control->Job).rfind("*Console*.", 0), 0u);
  UAContext* ua = new_ua_context(control);
  EXPECT_TRUE(cancel_job(ua, jcr));
  EXPECT_EQ(jcr->JobStatus, JOBSTAT_CANCELED);
  std::string log = dirtest::read_file(dir + "/log");
  EXPECT_NE(log.find("JobId 77, Job AdminJob.waiting marked to be canceled."), std::string::npos) << log;
  // The console context was built on the control record, so it is freed before that record.
  free_ua_context(ua);
  b_free_jcr(control);
  b_free_jcr(jcr);
}

TEST_F(Jobs, MonitorCancelsJobsPastMaxRunTime) {
  DIR_JCR* old_job = new_dir_jcr();
  set_jcr_defaults(old_job, job("With Blanks"));  // Max Run Time = 10
  old_job->JobId = 5;
  // An hour of run time against a limit of 10 seconds, while the second job has just started under
  // the same limit.
  old_job->start_time = time(nullptr) - 3600;
  set_jcr_job_status(old_job, JOBSTAT_RUNNING);
  DIR_JCR* young = new_dir_jcr();
  set_jcr_defaults(young, job("With Blanks"));
  young->JobId = 6;
  young->start_time = time(nullptr);
  set_jcr_job_status(young, JOBSTAT_RUNNING);
  // One pass is run directly on the test's thread. It is given no record and has to find both jobs
  // by itself.
  job_monitor_pass();
  EXPECT_EQ(old_job->JobStatus, JOBSTAT_CANCELED);
  EXPECT_EQ(young->JobStatus, JOBSTAT_RUNNING);
  // The cancel itself runs on a thread of its own; wait for its reference to go.
  for (int i = 0; i < 100 && old_job->use_count > 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The one reference left is the test's own, given up by `b_free_jcr` below. The wait is bounded
  // at 100 x 20 ms, about 2 seconds.
  EXPECT_EQ(old_job->use_count, 1);
  std::string log = dirtest::read_file(dir + "/log");
  EXPECT_NE(log.find("Max run time exceeded. Job canceled."), std::string::npos) << log;
  b_free_jcr(old_job);
  b_free_jcr(young);
}

TEST_F(Jobs, AJobEndsOnce) {
  DIR_JCR* jcr = new_dir_jcr();
  // Only the first claim on a record succeeds, so the end of a job is handled once even if it is
  // reached twice.
  EXPECT_TRUE(claim_job_end(jcr));
  EXPECT_FALSE(claim_job_end(jcr));
  b_free_jcr(jcr);
}

}  // namespace

namespace {

TEST(JobRecords, PoolAndFileSetRowsAreFoundOrCreated) {
  std::string dir = dirtest::make_temp_dir();
  std::string extra = "Pool {\n  Name = Limited\n  Pool Type = Backup\n  Maximum Volumes = 2\n"
                      "  Label Format = Vol\n}\n";
  ASSERT_TRUE(dirtest::load_config(dirtest::write_file(dir, "dir.conf", dirtest::base_config(dir, extra))));
  DIR_JCR* jcr = new_dir_jcr();
  // This must come before the catalog is opened, since it fills in `jcr->catalog`, and it also
  // gives the record its FileSet.
  set_jcr_defaults(jcr, (JOB*)GetResWithName(DIR_RES_JOB, "AdminJob"));
  jcr->db = open_catalog(jcr, jcr->catalog);
  ASSERT_NE(jcr->db, nullptr);

  // The start-up checks made the rows; the Default pool has no Label Format.
  POOL_DBR pr{};
  bstrncpy(pr.Name, "Default", sizeof(pr.Name));
  ASSERT_TRUE(db_get_pool_record(jcr, jcr->db, &pr));
  EXPECT_STREQ(pr.LabelFormat, "*");
  EXPECT_EQ(get_or_create_pool_record(jcr, "Default"), (DBId_t)pr.PoolId);

  // A limit below the volumes a pool already holds is raised to them.
  POOL_DBR lim{};
  bstrncpy(lim.Name, "Limited", sizeof(lim.Name));
  ASSERT_TRUE(db_get_pool_record(jcr, jcr->db, &lim));
  EXPECT_EQ(lim.MaxVols, 2u);
  EXPECT_STREQ(lim.LabelFormat, "Vol");
  // Only the count in the row is changed, no volumes are made: 5 held against a configured limit
  // of 2.
  lim.NumVols = 5;
  db_update_pool_record(jcr, jcr->db, &lim);
  POOL* limited = (POOL*)GetResWithName(DIR_RES_POOL, "Limited");
  EXPECT_EQ(create_pool(jcr, jcr->db, limited, POOL_OP_UPDATE), 0);
  // `lim` still holds the old limit of 2, so the row is read again to see the 5 that the update
  // stored.
  ASSERT_TRUE(db_get_pool_record(jcr, jcr->db, &lim));
  EXPECT_EQ(lim.MaxVols, 5u);
  EXPECT_EQ(create_pool(jcr, jcr->db, limited, POOL_OP_CREATE), 0);

  // The job's FileSet row carries the set's digest.
  ASSERT_TRUE(get_or_create_fileset_record(jcr));
  EXPECT_NE(jcr->job_record.FileSetId, 0u);
  EXPECT_NE(jcr->fileset->md5[0], '\0');
  uint32_t first = jcr->job_record.FileSetId;
  ASSERT_TRUE(get_or_create_fileset_record(jcr));
  EXPECT_EQ(jcr->job_record.FileSetId, first);

  // An edited FileSet has a new digest: a new row, unless it ignores
  // FileSet changes, when the row made before stays its row.
  struct Case {
    bool ignore_changes;
    bool same_row;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignore_changes);
    // In the second case the flag is still true from the first, so this call keeps the old row
    // although the digest has changed. The new row can then come only from the call made after the
    // flag is cleared.
    ASSERT_TRUE(get_or_create_fileset_record(jcr));
    uint32_t before = jcr->job_record.FileSetId;
    // The bytes go into the context kept in the resource, so the edits add up and each case has a
    // digest not seen before.
    MD5Update(&jcr->fileset->md5_context, "edit", 4);  // as if another line were added
    jcr->fileset->ignore_fileset_changes = c.ignore_changes;
    ASSERT_TRUE(get_or_create_fileset_record(jcr));
    EXPECT_EQ(jcr->job_record.FileSetId == before, c.same_row);
  }
  // The flag belongs to the FileSet resource, not to this job record, and would outlast it.
  jcr->fileset->ignore_fileset_changes = false;
  b_free_jcr(jcr);
}

}  // namespace
