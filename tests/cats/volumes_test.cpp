// Volume searches: next volume order and filters, a job's volumes, changer slots, defaults.
#include "tests/cats/catalog_fixture.h"

// Checks which volume the catalog offers next for writing, which volumes a job spans, and how
// changer slots and pool-wide defaults are updated. The tests create pools and volumes through the
// fixture, fill a MEDIA_DBR with search keys, and compare the ids or fields that come back. Rows
// are identified by the ids make_volume returned, so the expectations do not depend on particular
// id values. The whole set runs once on SQLite and once on PostgreSQL.
class VolumesTest : public CatalogTest {};

TEST_P(VolumesTest, FindNextVolumeOrderAndInChangerFilter) {
  uint32_t pool = make_pool("Default");
  uint32_t other_pool = make_pool("Other");
  // Appendable volumes: written at 300 and 100, one never written; plus
  // volumes that must never be chosen (other pool, other status, disabled).
  uint32_t a_old = make_volume("A-old", pool, "Append", 100, 1, 1, 7);
  // The last three arguments are slot, in-changer flag and storage id. With flag 0 this volume
  // leads the plain search but drops out of the in-changer one, which moves A-old from second
  // place to first.
  uint32_t a_new = make_volume("A-new", pool, "Append", 300, 2, 0, 7);
  uint32_t a_unwritten = make_volume("A-unwritten", pool, "Append", 0, 3, 1, 7);
  make_volume("Elsewhere", other_pool, "Append", 400);
  uint32_t full_old = make_volume("Full-old", pool, "Full", 50);
  uint32_t recycle = make_volume("Recycle-1", pool, "Recycle", 200);
  uint32_t off = make_volume("Disabled", pool, "Append", 500);
  // Written at 500, this would be the first answer for Append if the search ignored Enabled, just
  // as Elsewhere at 400 would be if it ignored the pool.
  ASSERT_TRUE(db_sql_query(db_, fmt("UPDATE Media SET Enabled=0 WHERE MediaId=%u", off).c_str(), nullptr, nullptr));

  struct Case {
    // Counts from 1 in the search order; -1 asks for the oldest volume instead.
    int index;
    bool in_changer;
    const char* status;
    uint32_t expect;  // 0: none found
  } cases[] = {
      {1, false, "Append", a_new},         // continue the one written last
      {2, false, "Append", a_old},
      {3, false, "Append", a_unwritten},   // then unwritten ones
      {4, false, "Append", 0},
      {1, true, "Append", a_old},          // only volumes in the changer of storage 7
      {2, true, "Append", a_unwritten},
      {3, true, "Append", 0},
      {1, false, "Recycle", recycle},
      {1, false, "Used", 0},
      {-1, false, "Append", a_unwritten},  // oldest: never written first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " inchanger " << c.in_changer << " " << c.status);
    // A new record for each case, because a successful search writes the volume it found into it.
    MEDIA_DBR mr{};
    mr.PoolId = pool;
    strcpy(mr.MediaType, "File");
    strcpy(mr.VolStatus, c.status);
    mr.StorageId = 7;
    int found = db_find_next_volume(nullptr, db_, c.index, c.in_changer, &mr);
    EXPECT_EQ(found, c.expect ? 1 : 0);
    if (c.expect) {
      EXPECT_EQ(mr.MediaId, c.expect);
    }
  }

  // Without the unwritten volume, -1 gives the least recently written one.
  MEDIA_DBR del{};
  del.MediaId = a_unwritten;
  ASSERT_TRUE(db_delete_media_record(nullptr, db_, &del));
  MEDIA_DBR mr{};
  mr.PoolId = pool;
  strcpy(mr.MediaType, "File");
  strcpy(mr.VolStatus, "Append");
  ASSERT_EQ(db_find_next_volume(nullptr, db_, -1, false, &mr), 1);
  // Full-old was written at 50, before A-old at 100 and Recycle-1 at 200. It wins although mr asks
  // for Append, so with -1 the requested status does not limit the choice.
  EXPECT_EQ(mr.MediaId, full_old);
  // Another media type finds nothing.
  MEDIA_DBR tape{};
  tape.PoolId = pool;
  // The same search with media type File and index 1 gives A-new, so the type alone makes the
  // difference.
  strcpy(tape.MediaType, "LTO");
  strcpy(tape.VolStatus, "Append");
  EXPECT_EQ(db_find_next_volume(nullptr, db_, 1, false, &tape), 0);
}

TEST_P(VolumesTest, JobSpanningTwoVolumes) {
  uint32_t pool = make_pool("Default");
  STORAGE_DBR sr{};
  strcpy(sr.Name, "Tape Drive");
  ASSERT_TRUE(db_create_storage_record(nullptr, db_, &sr));
  uint32_t first = make_volume("First", pool, "Full", 100, 4, 1, sr.StorageId);
  uint32_t second = make_volume("Second", pool, "Append", 200, 5, 1, sr.StorageId);
  uint32_t job = make_job("Backup", 'B', 'F', 'T', 1, 1, pool, 1000);
  // The last two arguments are the first and last FileIndex of the stretch. The end position
  // checked below follows from the last one: 40 gives EndBlock 400, and 90 gives EndFile 90 and
  // EndBlock 900.
  add_jobmedia(job, first, 1, 40);
  add_jobmedia(job, second, 41, 90);

  POOLMEM* names = get_pool_memory(PM_NAME);
  EXPECT_EQ(db_get_job_volume_names(nullptr, db_, job, names), 2);
  EXPECT_STREQ(names, "First|Second");
  // No job has this id. The buffer still holds the names from the call before, so the next check
  // shows that an empty result clears it.
  EXPECT_EQ(db_get_job_volume_names(nullptr, db_, job + 1, names), 0);
  EXPECT_STREQ(names, "");
  free_pool_memory(names);

  VOL_PARAMS* vp = nullptr;
  ASSERT_EQ(db_get_job_volume_parameters(nullptr, db_, job, &vp), 2);
  EXPECT_STREQ(vp[0].VolumeName, "First");
  EXPECT_STREQ(vp[0].MediaType, "File");
  EXPECT_STREQ(vp[0].Storage, "Tape Drive");
  EXPECT_EQ(vp[0].FirstIndex, 1u);
  EXPECT_EQ(vp[0].LastIndex, 40u);
  EXPECT_EQ(vp[0].EndBlock, 400u);
  EXPECT_EQ(vp[0].Slot, 4);
  EXPECT_STREQ(vp[1].VolumeName, "Second");
  EXPECT_EQ(vp[1].FirstIndex, 41u);
  EXPECT_EQ(vp[1].LastIndex, 90u);
  EXPECT_EQ(vp[1].Slot, 5);
  sm_free(__FILE__, __LINE__, vp);

  // The first array is already freed; without this reset, a call that left the pointer alone would
  // lead to a second free of the same block.
  vp = nullptr;
  EXPECT_EQ(db_get_job_volume_parameters(nullptr, db_, 9999, &vp), 0);
  sm_free(__FILE__, __LINE__, vp);  // callers free the array in every case

  // The stretch's end is the volume's end position.
  MEDIA_DBR mr{};
  mr.MediaId = second;
  ASSERT_TRUE(db_get_media_record(nullptr, db_, &mr));
  EXPECT_EQ(mr.EndFile, 90u);
  EXPECT_EQ(mr.EndBlock, 900u);
}

TEST_P(VolumesTest, ChangerSlotsAndVolumeDefaults) {
  uint32_t pool = make_pool("Default");
  uint32_t keep = make_volume("Keep", pool, "Append", 0, 3, 1, 2);
  uint32_t stale = make_volume("Stale", pool, "Append", 0, 3, 1, 2);
  // All three volumes claim slot 3, but this one is in storage 9. Only Stale shares both slot and
  // storage with Keep, so only Stale may lose its flag.
  uint32_t other_storage = make_volume("OtherStorage", pool, "Append", 0, 3, 1, 9);
  MEDIA_DBR mr{};
  mr.MediaId = keep;
  mr.Slot = 3;
  mr.StorageId = 2;
  ASSERT_TRUE(db_make_inchanger_unique(nullptr, db_, &mr)) << db_strerror(db_);
  auto inchanger = [&](uint32_t id) { return rows(fmt("SELECT InChanger FROM Media WHERE MediaId=%u", id))[0][0]; };
  EXPECT_EQ(inchanger(keep), "1");
  EXPECT_EQ(inchanger(stale), "0");
  EXPECT_EQ(inchanger(other_storage), "1");

  MEDIA_DBR defaults{};
  // MediaId stays 0 here, which applies the values to the pool's three volumes; once it is set
  // below, only that volume changes and the count for retention 5 is 1.
  defaults.PoolId = pool;
  defaults.VolRetention = 99;
  defaults.MaxVolJobs = 4;
  ASSERT_TRUE(db_update_media_defaults(nullptr, db_, &defaults));
  EXPECT_EQ(rows(fmt("SELECT count(*) FROM Media WHERE VolRetention=99 AND MaxVolJobs=4 AND PoolId=%u", pool))[0][0],
            "3");
  defaults.MediaId = keep;
  defaults.VolRetention = 5;
  ASSERT_TRUE(db_update_media_defaults(nullptr, db_, &defaults));
  EXPECT_EQ(rows("SELECT count(*) FROM Media WHERE VolRetention=5")[0][0], "1");

  int n = 0;
  uint32_t* ids = nullptr;
  MEDIA_DBR of_pool{};
  of_pool.PoolId = pool;
  ASSERT_TRUE(db_get_media_ids(nullptr, db_, &of_pool, &n, &ids));
  ASSERT_EQ(n, 3);
  // The ids come in creation order, with Keep first and OtherStorage last.
  EXPECT_EQ(ids[0], keep);
  EXPECT_EQ(ids[2], other_storage);
  // Freed before the same pointer receives the array of pool ids, or this one would be lost.
  sm_free(__FILE__, __LINE__, ids);
  ASSERT_TRUE(db_get_pool_ids(nullptr, db_, &n, &ids));
  EXPECT_EQ(n, 1);
  sm_free(__FILE__, __LINE__, ids);
}

INSTANTIATE_TEST_SUITE_P(Engines, VolumesTest, testing::Values(EngineKind::SQLite, EngineKind::PostgreSQL),
                         engine_name);
