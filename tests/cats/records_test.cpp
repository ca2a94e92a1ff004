// Catalog records: get by id and name, create fills the id, updates, find-or-create.
#include "tests/cats/catalog_fixture.h"

// Creates catalog records, reads them back by id or by name, and checks updates, deletes and the
// searches for earlier jobs. The record structs carry data both ways: the caller fills in the key
// and values, and the call writes the new id or the stored row into the same struct. They start
// zeroed because an id of 0 means the name is the key. Steps within a test build on each other,
// since later calls use ids that earlier ones filled in.
class RecordsTest : public CatalogTest {};

TEST_P(RecordsTest, PoolAndMediaByIdAndByName) {
  uint32_t pool = make_pool("Default");
  ASSERT_NE(pool, 0u);

  POOL_DBR by_name{};
  strcpy(by_name.Name, "Default");
  ASSERT_TRUE(db_get_pool_record(nullptr, db_, &by_name)) << db_strerror(db_);
  EXPECT_EQ(by_name.PoolId, pool);
  EXPECT_STREQ(by_name.LabelFormat, "*");  // no Label Format given
  EXPECT_EQ(by_name.VolRetention, 3600u);

  MEDIA_DBR mr{};
  strcpy(mr.VolumeName, "Vol-0001");
  strcpy(mr.MediaType, "LTO");
  strcpy(mr.VolStatus, "Append");
  mr.PoolId = pool;
  // The value is 21474836480 and its low 32 bits are all zero, so a cut to 32 bits anywhere on the
  // way would read back as 0.
  mr.VolBytes = 5ull << 32;  // above 32 bits
  mr.MaxVolBytes = 7ull << 40;
  // A negative value shows that the sign survives being stored and read.
  mr.VolUseDuration = -1;
  mr.LabelDate = 1700000000;
  mr.Enabled = 1;
  ASSERT_TRUE(db_create_media_record(nullptr, db_, &mr)) << db_strerror(db_);
  ASSERT_NE(mr.MediaId, 0u);

  // Asks for the same row by id alone, by name alone, and by id with a name no volume has. In the
  // last case the lookup would find nothing if the name took part; instead the stored name
  // replaces it in the struct.
  struct Key {
    uint32_t id;
    const char* name;
  } keys[] = {{mr.MediaId, ""}, {0, "Vol-0001"}, {mr.MediaId, "ignored when the id is set"}};
  for (const Key& k : keys) {
    MEDIA_DBR got{};
    got.MediaId = k.id;
    strcpy(got.VolumeName, k.name);
    ASSERT_TRUE(db_get_media_record(nullptr, db_, &got)) << db_strerror(db_);
    EXPECT_EQ(got.MediaId, mr.MediaId);
    EXPECT_STREQ(got.VolumeName, "Vol-0001");
    EXPECT_STREQ(got.MediaType, "LTO");
    EXPECT_EQ(got.VolBytes, 5ull << 32);
    EXPECT_EQ(got.MaxVolBytes, 7ull << 40);
    EXPECT_EQ(got.VolUseDuration, -1);
    EXPECT_EQ(got.LabelDate, 1700000000);
    EXPECT_EQ(got.FirstLabelDate, 1700000000);  // set with the first label
  }

  MEDIA_DBR none{};
  // With neither an id nor a name there is no key, and the call must fail with an error text
  // instead of returning some row.
  EXPECT_FALSE(db_get_media_record(nullptr, db_, &none));
  EXPECT_STRNE(db_strerror(db_), "");
  strcpy(none.VolumeName, "NoSuchVolume");
  EXPECT_FALSE(db_get_media_record(nullptr, db_, &none));
  POOL_DBR nopool{};
  nopool.PoolId = 9999;
  EXPECT_FALSE(db_get_pool_record(nullptr, db_, &nopool));

  // A second volume of the same name is refused.
  MEDIA_DBR dup = mr;
  // The copy still holds the first volume's id. Clearing it makes this an ordinary create, so the
  // repeated name is what gets it refused.
  dup.MediaId = 0;
  EXPECT_FALSE(db_create_media_record(nullptr, db_, &dup));
  EXPECT_STRNE(db_strerror(db_), "");
}

TEST_P(RecordsTest, MediaUpdateWritesFirstWrittenAndLabelDateOnlyOnRequest) {
  uint32_t pool = make_pool("P");
  MEDIA_DBR mr{};
  strcpy(mr.VolumeName, "V1");
  strcpy(mr.VolStatus, "Append");
  mr.PoolId = pool;
  mr.FirstWritten = 1600000000;
  mr.LabelDate = 1500000000;
  ASSERT_TRUE(db_create_media_record(nullptr, db_, &mr));

  // An ordinary update leaves both as stored.
  mr.FirstWritten = 0;
  mr.LabelDate = 0;
  mr.VolFiles = 7;
  // Both request flags are still false from the zeroed struct, so the zeros in FirstWritten and
  // LabelDate are not written. VolFiles needs no flag and changes to 7.
  ASSERT_TRUE(db_update_media_record(nullptr, db_, &mr)) << db_strerror(db_);
  MEDIA_DBR got{};
  got.MediaId = mr.MediaId;
  ASSERT_TRUE(db_get_media_record(nullptr, db_, &got));
  EXPECT_EQ(got.FirstWritten, 1600000000);
  EXPECT_EQ(got.LabelDate, 1500000000);
  EXPECT_EQ(got.VolFiles, 7u);

  // Recycling writes FirstWritten 0.
  got.first_written_set = true;
  // With its flag set, 0 is a value to store and no longer means that nothing was given.
  got.FirstWritten = 0;
  got.label_date_set = true;
  got.LabelDate = 1700000000;
  strcpy(got.VolStatus, "Recycle");
  ASSERT_TRUE(db_update_media_record(nullptr, db_, &got));
  MEDIA_DBR again{};
  again.MediaId = mr.MediaId;
  ASSERT_TRUE(db_get_media_record(nullptr, db_, &again));
  EXPECT_EQ(again.FirstWritten, 0);
  EXPECT_EQ(again.LabelDate, 1700000000);
  EXPECT_STREQ(again.VolStatus, "Recycle");

  MEDIA_DBR missing = again;
  missing.MediaId = 4242;
  // No volume has this id, so no row changes, and the call must report that as a failure.
  EXPECT_FALSE(db_update_media_record(nullptr, db_, &missing));
}

TEST_P(RecordsTest, JobCreateGetAndUpdates) {
  // One struct follows the job through its stages: created with status C, started with R, ended
  // with T. It is passed on from call to call because it holds the JobId the create filled in.
  JOB_DBR jr{};
  strcpy(jr.Job, "Nightly.2026-12-21_20.00.00_01");
  strcpy(jr.Name, "Nightly");
  jr.JobType = 'B';
  jr.JobLevel = 'I';
  jr.JobStatus = 'C';
  jr.SchedTime = 1766347200;
  ASSERT_TRUE(db_create_job_record(nullptr, db_, &jr)) << db_strerror(db_);
  ASSERT_NE(jr.JobId, 0u);

  jr.StartTime = 1766347210;
  jr.JobTDate = 1766347210;
  jr.JobStatus = 'R';
  ASSERT_TRUE(db_update_job_start_record(nullptr, db_, &jr)) << db_strerror(db_);
  jr.EndTime = 1766350000;
  jr.JobStatus = 'T';
  jr.JobFiles = 12;
  jr.JobBytes = 9ull << 33;
  jr.VolSessionId = 3;
  // Read as a signed 32-bit number this would come back as -294967296.
  jr.VolSessionTime = 4000000000u;  // above the signed 32-bit range
  ASSERT_TRUE(db_update_job_end_record(nullptr, db_, &jr)) << db_strerror(db_);

  JOB_DBR by_id{}, by_name{};
  by_id.JobId = jr.JobId;
  // The lookup by name uses Job, the text with date and number that belongs to one run. Name is
  // shared by all runs of the same job and couldn't pick out a row.
  strcpy(by_name.Job, jr.Job);
  for (JOB_DBR* g : {&by_id, &by_name}) {
    ASSERT_TRUE(db_get_job_record(nullptr, db_, g)) << db_strerror(db_);
    EXPECT_EQ(g->JobId, jr.JobId);
    EXPECT_STREQ(g->Name, "Nightly");
    EXPECT_EQ(g->JobType, 'B');
    EXPECT_EQ(g->JobLevel, 'I');
    EXPECT_EQ(g->JobStatus, 'T');
    EXPECT_EQ(g->StartTime, 1766347210);
    EXPECT_EQ(g->EndTime, 1766350000);
    EXPECT_EQ(g->RealEndTime, 1766350000);  // taken from EndTime
    EXPECT_EQ(g->JobBytes, 9ull << 33);
    EXPECT_EQ(g->VolSessionTime, 4000000000u);
    EXPECT_STRNE(g->StartTimeText, "");
  }
  // The start time text is the catalog's own form and goes back in as is.
  std::string sql = fmt("UPDATE Job SET StartTime='%s',EndTime='%s',JobTDate=%s WHERE JobId=%u",
                        by_id.StartTimeText, by_id.EndTimeText, "1", jr.JobId);
  EXPECT_TRUE(db_sql_query(db_, sql.c_str(), nullptr, nullptr)) << db_strerror(db_);

  JOB_DBR missing{};
  missing.JobId = 777;
  EXPECT_FALSE(db_get_job_record(nullptr, db_, &missing));
}

TEST_P(RecordsTest, FindOrCreateRecordsReturnTheStoredRow) {
  CLIENT_DBR cr{};
  strcpy(cr.Name, "client-fd");
  strcpy(cr.Uname, "2.0.3 linux");
  cr.FileRetention = 86400;
  ASSERT_TRUE(db_create_client_record(nullptr, db_, &cr)) << db_strerror(db_);
  CLIENT_DBR again{};
  strcpy(again.Name, "client-fd");
  // This struct holds only the name. The call finds the existing client and fills in the stored
  // Uname, so the blank one passed here doesn't overwrite it.
  ASSERT_TRUE(db_create_client_record(nullptr, db_, &again));
  EXPECT_EQ(again.ClientId, cr.ClientId);
  EXPECT_STREQ(again.Uname, "2.0.3 linux");
  CLIENT_DBR by_id{};
  by_id.ClientId = cr.ClientId;
  ASSERT_TRUE(db_get_client_record(nullptr, db_, &by_id));
  EXPECT_EQ(by_id.FileRetention, 86400u);

  // A file set counts as the same only if both name and digest match. The second struct repeats
  // both and gets the same id; the third changes only the digest.
  FILESET_DBR fs{};
  strcpy(fs.FileSet, "Full Set");
  strcpy(fs.MD5, "abc+/");
  ASSERT_TRUE(db_create_fileset_record(nullptr, db_, &fs));
  EXPECT_STRNE(fs.CreateTimeText, "");
  FILESET_DBR fs2{};
  strcpy(fs2.FileSet, "Full Set");
  strcpy(fs2.MD5, "abc+/");
  ASSERT_TRUE(db_create_fileset_record(nullptr, db_, &fs2));
  EXPECT_EQ(fs2.FileSetId, fs.FileSetId);
  FILESET_DBR changed{};
  strcpy(changed.FileSet, "Full Set");
  strcpy(changed.MD5, "other");
  ASSERT_TRUE(db_create_fileset_record(nullptr, db_, &changed));
  EXPECT_NE(changed.FileSetId, fs.FileSetId);  // a new digest is a new row

  COUNTER_DBR c{};
  strcpy(c.Counter, "Vols");
  c.MinValue = 1;
  c.MaxValue = 10;
  c.CurrentValue = 1;
  ASSERT_TRUE(db_create_counter_record(nullptr, db_, &c));
  c.CurrentValue = 5;
  ASSERT_TRUE(db_update_counter_record(nullptr, db_, &c));
  COUNTER_DBR c2{};
  strcpy(c2.Counter, "Vols");
  // This asks for a counter starting at 1 with limits left at 0. The counter exists already, so
  // its stored 5 and 10 replace them in the struct.
  c2.CurrentValue = 1;
  ASSERT_TRUE(db_create_counter_record(nullptr, db_, &c2));
  EXPECT_EQ(c2.CurrentValue, 5);  // the stored value, not the one passed
  EXPECT_EQ(c2.MaxValue, 10);

  STORAGE_DBR sr{};
  strcpy(sr.Name, "File");
  ASSERT_TRUE(db_create_storage_record(nullptr, db_, &sr));
  EXPECT_TRUE(sr.created);
  STORAGE_DBR sr2{};
  strcpy(sr2.Name, "File");
  sr2.AutoChanger = 1;
  // The created flag tells the caller whether the row was made or found. Here it is found, and the
  // struct receives the id that the update below relies on.
  ASSERT_TRUE(db_create_storage_record(nullptr, db_, &sr2));
  EXPECT_FALSE(sr2.created);
  EXPECT_EQ(sr2.StorageId, sr.StorageId);
  EXPECT_TRUE(db_update_storage_record(nullptr, db_, &sr2));

  MEDIATYPE_DBR mt{}, mt2{};
  strcpy(mt.MediaType, "LTO-4");
  strcpy(mt2.MediaType, "LTO-4");
  ASSERT_TRUE(db_create_mediatype_record(nullptr, db_, &mt));
  ASSERT_TRUE(db_create_mediatype_record(nullptr, db_, &mt2));
  EXPECT_EQ(mt.MediaTypeId, mt2.MediaTypeId);
  EXPECT_NE(mt.MediaTypeId, 0u);

  int n = 0;
  uint32_t* ids = nullptr;
  // The call hands over an array that the caller must release with sm_free. It holds one id,
  // because the second create of client-fd added no row.
  ASSERT_TRUE(db_get_client_ids(nullptr, db_, &n, &ids));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ids[0], cr.ClientId);
  sm_free(__FILE__, __LINE__, ids);
}

TEST_P(RecordsTest, DeleteMediaTakesItsJobsAlong) {
  uint32_t pool = make_pool("P");
  uint32_t a = make_volume("A", pool, "Full", 100);
  uint32_t b = make_volume("B", pool, "Full", 200);
  uint32_t spanning = make_job("J", 'B', 'F', 'T', 1, 1, pool, 1000);
  uint32_t other = make_job("K", 'B', 'F', 'T', 1, 1, pool, 2000);
  // Job J starts on A with indexes 1 to 5 and continues on B with 6 to 9, while K lies on B alone.
  add_jobmedia(spanning, a, 1, 5);
  add_jobmedia(spanning, b, 6, 9);
  add_jobmedia(other, b, 1, 3);
  ASSERT_TRUE(add_file(spanning, 1, "/etc/passwd"));

  MEDIA_DBR mr{};
  mr.MediaId = a;
  // Deleting A removes J entirely: its job row, its file and both its JobMedia rows, even the one
  // on B. K never touched A and stays, so one JobMedia row is left.
  ASSERT_TRUE(db_delete_media_record(nullptr, db_, &mr)) << db_strerror(db_);
  EXPECT_EQ(rows("SELECT count(*) FROM Media")[0][0], "1");
  EXPECT_EQ(rows(fmt("SELECT count(*) FROM Job WHERE JobId=%u", spanning))[0][0], "0");
  EXPECT_EQ(rows(fmt("SELECT count(*) FROM Job WHERE JobId=%u", other))[0][0], "1");
  EXPECT_EQ(rows("SELECT count(*) FROM File")[0][0], "0");
  EXPECT_EQ(rows("SELECT JobId FROM JobMedia"), (std::vector<std::vector<std::string>>{{std::to_string(other)}}));

  POOL_DBR pr{};
  pr.PoolId = pool;
  // Volume B is still there and does not stop the pool from being deleted. The second call finds
  // no such pool and must fail.
  EXPECT_TRUE(db_delete_pool_record(nullptr, db_, &pr));
  EXPECT_FALSE(db_delete_pool_record(nullptr, db_, &pr));
}


TEST_P(RecordsTest, EarlierJobSearches) {
  const utime_t t = 1766000000;
  uint32_t full = make_job("Nightly", 'B', 'F', 'T', 1, 1, 1, t);
  uint32_t diff = make_job("Nightly", 'B', 'D', 'T', 1, 1, 1, t + 100);
  make_job("Nightly", 'B', 'I', 'T', 1, 1, 1, t + 200);
  make_job("Nightly", 'B', 'F', 'T', 1, 2, 1, t + 300);   // other file set
  make_job("Other", 'B', 'I', 'T', 1, 1, 1, t + 400);     // other job
  make_job("Nightly", 'B', 'D', 'E', 1, 1, 1, t + 250);   // failed differential
  uint32_t init = make_job("Verify", 'V', 'V', 'T', 1, 1, 1, t + 500);

  JOB_DBR by_full{};
  POOLMEM* stime = get_pool_memory(PM_MESSAGE);
  JOB_DBR base{};
  strcpy(base.Name, "Nightly");
  base.ClientId = 1;
  base.FileSetId = 1;
  by_full.JobId = full;
  ASSERT_TRUE(db_get_job_record(nullptr, db_, &by_full));
  JOB_DBR last_inc{};
  // Relies on ids being handed out one after another: diff + 1 is the incremental made right after
  // the differential, and diff + 2, used further down, is the Full of the other file set. Creating
  // another job in between would break both.
  last_inc.JobId = diff + 1;
  ASSERT_TRUE(db_get_job_record(nullptr, db_, &last_inc));

  // A differential counts from the last good Full, at t, and an incremental from the last good
  // backup of any level, at t + 200. The later jobs must not be picked: t + 250 failed, t + 300
  // has another file set and t + 400 another name.
  struct Case {
    char level;
    const char* since;  // expected since text
  } cases[] = {{'D', by_full.StartTimeText}, {'I', last_inc.StartTimeText}};
  for (const Case& c : cases) {
    JOB_DBR jr = base;
    jr.JobLevel = c.level;
    ASSERT_TRUE(db_find_job_start_time(nullptr, db_, &jr, stime)) << db_strerror(db_);
    EXPECT_STREQ(stime, c.since) << c.level;
  }
  JOB_DBR none = base;
  // No job was made with file set 3, so there is nothing to count from.
  none.FileSetId = 3;
  none.JobLevel = 'I';
  EXPECT_FALSE(db_find_job_start_time(nullptr, db_, &none, stime));
  EXPECT_STRNE(db_strerror(db_), "");

  int level = 0;
  JOB_DBR jr = base;
  // The failed differential at t + 250 comes after the Full, and its level is returned through the
  // last argument. Counted from the end of the incremental, no failed job is found.
  EXPECT_TRUE(db_find_failed_job_since(nullptr, db_, &jr, by_full.StartTimeText, level));
  EXPECT_EQ(level, 'D');
  EXPECT_FALSE(db_find_failed_job_since(nullptr, db_, &jr, last_inc.EndTimeText, level));

  JOB_DBR verify{};
  strcpy(verify.Name, "Verify");
  verify.ClientId = 1;
  // Level C looks for the last good Verify job of level V with the same name and client, which is
  // the one at t + 500.
  verify.JobLevel = 'C';
  ASSERT_TRUE(db_find_last_jobid(nullptr, db_, nullptr, &verify)) << db_strerror(db_);
  EXPECT_EQ(verify.JobId, init);
  JOB_DBR vol{};
  vol.ClientId = 1;
  vol.JobLevel = 'O';
  // No file set is given, so it plays no part in this search, and the Full at t + 300 is newer
  // than the incremental at t + 200.
  ASSERT_TRUE(db_find_last_jobid(nullptr, db_, "Nightly", &vol));
  EXPECT_EQ(vol.JobId, diff + 2);  // the newest good backup of that Job (other file set)
  JOB_DBR nobody{};
  // No job belongs to client 9, so the search has to fail.
  nobody.ClientId = 9;
  nobody.JobLevel = 'd';
  EXPECT_FALSE(db_find_last_jobid(nullptr, db_, nullptr, &nobody));
  free_pool_memory(stime);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordsTest, testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);
