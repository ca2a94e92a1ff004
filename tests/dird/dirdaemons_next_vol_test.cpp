// Volume choice for append as one table over seeded catalogs: append, recycle, Scratch, new volumes and expiry.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "dird/catreq.h"
#include "dird/next_vol.h"
#include "dird/console/ua_label_name.h"
#include "dird/recycle.h"
#include "tests/dird/dirdaemons_fixture.h"

using dirtest::DaemonJobTest;

namespace {

// Checks which volume the Director picks for an append, using a table of small catalogs that each
// hold one situation. For each row a test sets the label format and volume limit, opens a new
// catalog, lets the row's seed function fill it and runs the search. One test compares the choice,
// the stored row and the messages with the table. Another runs the preview over the same seeds,
// requires an unchanged catalog and compares its answer with the search. The remaining tests cover
// volume names, the job's current volume and the volume counts of pools.
class VolumeChoiceTest : public DaemonJobTest {
 public:
  // A new empty catalog with the pool "Default" for the next case.
  void fresh_catalog(int n) {
    db_close_database(nullptr, db_);
    // The number names the directory, so it must differ between calls within one test or an
    // earlier catalog would be opened again.
    std::string sub = dir_ + "/c" + std::to_string(n);
    std::filesystem::create_directory(sub);
    db_ = db_init_database(nullptr, "catalog", "", "", "", 0, "", 1, sub.c_str());
    // A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_TRUE(db_open_database(nullptr, db_)) << db_strerror(db_);
    // The search reaches the catalog through the job, so the job must follow to the new handle.
    jcr_->db = db_;
    // The pool takes both settings at this moment, so a test has to assign label_format_ and
    // max_vols_ before it calls this method.
    pool_id_ = make_pool("Default", label_format_, max_vols_);
    jcr_->job_record.PoolId = pool_id_;
  }
  // Sets a volume's limits and counters directly.
  void set(const char* name, const std::function<void(MEDIA_DBR&)>& change) {
    // The whole record is read, changed and written back, so fields that the callback leaves alone
    // keep their values, also over several calls for one volume.
    MEDIA_DBR mr = volume(name);
    change(mr);
    // The use duration cases change FirstWritten through this method, so the record is flagged as
    // having it set.
    mr.first_written_set = true;
    ASSERT_TRUE(db_update_media_record(nullptr, db_, &mr)) << db_strerror(db_);
  }
  const char* label_format_ = "";
  // Zero sets no limit: the plain Label Format case adds a fourth volume to a pool created with 0.
  uint32_t max_vols_ = 0;
};

// One catalog and its expected outcome. The seed runs on the fixture after the new catalog is
// open, and want_status is read only when a volume is expected.
struct ChoiceCase {
  const char* name;
  const char* label_format;
  uint32_t max_vols;
  bool create;
  std::function<void(VolumeChoiceTest&)> seed;
  const char* want;          // chosen volume, "" for none
  const char* want_status;   // its status afterwards
  const char* message;       // part of a job message, or null
};

// The seeded catalogs, each with the volume the search should choose.
std::vector<ChoiceCase> choice_cases() {
  // Taken once and captured by the duration cases, so their ages are counted from one moment.
  const utime_t now = time(nullptr);
  return {
      {"appendable volume", "", 0, true,
       [](VolumeChoiceTest& t) {
         t.make_volume("Full-1", t.pool_id_, "Full");
         t.make_volume("App-1", t.pool_id_, "Append");
       },
       "App-1", "Append", nullptr},
      {"a volume marked for recycling", "", 0, true,
       [](VolumeChoiceTest& t) { t.make_volume("Rec-1", t.pool_id_, "Recycle"); }, "Rec-1",
       "Recycle", nullptr},
      {"oldest purged volume is recycled", "", 0, true,
       [](VolumeChoiceTest& t) {
         // The last argument is the time of the last write. The smaller value, 1000, is the older
         // volume and is recycled first.
         t.make_volume("Pur-new", t.pool_id_, "Purged", 2000);
         t.make_volume("Pur-old", t.pool_id_, "Purged", 1000);
       },
       "Pur-old", "Recycle", "Recycled volume \"Pur-old\""},
      {"volume of another media type is not taken", "", 0, false,
       [](VolumeChoiceTest& t) { t.make_volume("Tape-1", t.pool_id_, "Append", 0, "LTO"); }, "",
       nullptr, nullptr},
      {"Scratch volume moves into the pool", "", 0, true,
       [](VolumeChoiceTest& t) {
         uint32_t s = t.make_pool("Scratch");
         t.make_volume("Scr-1", s, "Append");
       },
       "Scr-1", "Append", "Using Volume \"Scr-1\" from 'Scratch' pool."},
      {"Scratch refused by a full pool", "", 1, true,
       [](VolumeChoiceTest& t) {
         // This one volume already fills the pool's limit of 1, so the Scratch volume cannot move
         // in.
         t.make_volume("Full-1", t.pool_id_, "Full");
         uint32_t s = t.make_pool("Scratch");
         t.make_volume("Scr-1", s, "Append");
       },
       "", nullptr, "Unable add Scratch Volume, Pool \"Default\" full MaxVols=1"},
      {"new volume from a plain Label Format", "Vol", 0, true,
       [](VolumeChoiceTest& t) {
         // The number comes from the count of volumes in the pool, not from their names: three
         // volumes give 3 + 1 = 4, written with four digits as Vol0004.
         for (const char* v : {"A", "B", "C"}) t.make_volume(v, t.pool_id_, "Full");
       },
       "Vol0004", "Append", "Created new Volume \"Vol0004\" in catalog."},
      {"the next ten names all exist", "Vol", 0, true,
       [](VolumeChoiceTest& t) {
         // Takes the names Vol0004 to Vol0013, which are the ten that the search tries before it
         // gives up.
         for (int i = 4; i <= 13; i++) {
           char name[16];
           snprintf(name, sizeof(name), "Vol%04d", i);
           // Each volume goes into a pool of its own. In the pool Default they would raise the
           // count and move the first name tried past the ones taken here.
           t.make_volume(name, t.make_pool(("Other" + std::to_string(i)).c_str()), "Full");
         }
         for (const char* v : {"A", "B", "C"}) t.make_volume(v, t.pool_id_, "Full");
       },
       "", nullptr, "Too many failures. Giving up creating Volume name."},
      {"listing never creates", "Vol", 0, false, [](VolumeChoiceTest&) {}, "", nullptr, nullptr},
      {"Label Format * creates nothing", "*", 0, true, [](VolumeChoiceTest&) {}, "", nullptr,
       nullptr},
      {"max jobs reached: marked Used, next one chosen", "", 0, true,
       [](VolumeChoiceTest& t) {
         // Among appendable volumes the latest written is tried first, so Jobs-1 (3000) is met and
         // retired before App-2 (1000) is chosen.
         t.make_volume("Jobs-1", t.pool_id_, "Append", 3000);
         t.make_volume("App-2", t.pool_id_, "Append", 1000);
         t.set("Jobs-1", [](MEDIA_DBR& m) { m.VolJobs = 2; m.MaxVolJobs = 2; });
       },
       "App-2", "Append", "Max Volume jobs exceeded. Marking Volume \"Jobs-1\" as Used."},
      {"max files reached", "", 0, true,
       [](VolumeChoiceTest& t) {
         t.make_volume("Files-1", t.pool_id_, "Append", 3000);
         // Reaching the limit is enough, 5 of 5 files. VolJobs is 1 because a volume without jobs
         // would not be retired.
         t.set("Files-1", [](MEDIA_DBR& m) { m.VolJobs = 1; m.VolFiles = 5; m.MaxVolFiles = 5; });
       },
       "", nullptr, "Max Volume files exceeded. Marking Volume \"Files-1\" as Used."},
      {"max bytes reached: Full", "", 0, true,
       [](VolumeChoiceTest& t) {
         t.make_volume("Bytes-1", t.pool_id_, "Append", 3000);
         // 900 of 900 bytes marks the volume Full, while the job, file and duration limits mark it
         // Used.
         t.set("Bytes-1", [](MEDIA_DBR& m) { m.VolJobs = 1; m.VolBytes = 900; m.MaxVolBytes = 900; });
       },
       "", nullptr, "Max Volume bytes exceeded. Marking Volume \"Bytes-1\" as Full."},
      {"use duration reached exactly", "", 0, true,
       [now](VolumeChoiceTest& t) {
         t.make_volume("Dur-1", t.pool_id_, "Append", 3000);
         t.set("Dur-1", [now](MEDIA_DBR& m) {
           m.VolJobs = 1;
           m.VolUseDuration = 600;
           // The age is at least 600 seconds when the search runs, which equals the duration and
           // already counts as exceeded.
           m.FirstWritten = now - 600;
         });
       },
       "", nullptr, "Max configured use duration exceeded. Marking Volume \"Dur-1\" as Used."},
      {"use duration not yet reached", "", 0, true,
       [now](VolumeChoiceTest& t) {
         t.make_volume("Dur-2", t.pool_id_, "Append", 3000);
         t.set("Dur-2", [now](MEDIA_DBR& m) {
           m.VolJobs = 1;
           m.VolUseDuration = 3600;
           // Only 600 of 3600 seconds have passed, so the volume stays appendable.
           m.FirstWritten = now - 600;
         });
       },
       "Dur-2", "Append", nullptr},
      {"a volume without jobs is never retired", "", 0, true,
       [](VolumeChoiceTest& t) {
         // This changes the fixture's pool, not the catalog, so the test loops reset it before
         // each case.
         t.pool_.use_volume_once = true;
         t.make_volume("Once-0", t.pool_id_, "Append", 0);
         // Bytes are present but no job is counted, so neither the use-once rule nor the limit of
         // one job applies.
         t.set("Once-0", [](MEDIA_DBR& m) { m.VolBytes = 100; m.MaxVolJobs = 1; });
       },
       "Once-0", "Append", nullptr},
      {"used once", "", 0, true,
       [](VolumeChoiceTest& t) {
         t.pool_.use_volume_once = true;
         t.make_volume("Once-1", t.pool_id_, "Append", 0);
         // No job limit is set here; one counted job together with use_volume_once is what retires
         // the volume.
         t.set("Once-1", [](MEDIA_DBR& m) { m.VolBytes = 100; m.VolJobs = 1; });
       },
       "", nullptr, "Volume used once. Marking Volume \"Once-1\" as Used."},
      {"autochanger: after a retired in-changer volume the next one in the changer", "", 0, true,
       [](VolumeChoiceTest& t) {
         t.store_.autochanger = true;
         // Written last of the three but not in the changer. Without the preference for changer
         // volumes it would be tried first.
         t.make_volume("Out-1", t.pool_id_, "Append", 5000);
         t.make_volume("Chg-1", t.pool_id_, "Append", 3000);
         t.make_volume("Chg-2", t.pool_id_, "Append", 2000);
         for (const char* v : {"Chg-1", "Chg-2"}) {
           t.set(v, [](MEDIA_DBR& m) { m.InChanger = 1; m.StorageId = 1; });
         }
         // Chg-1 is the first choice in the changer and is at its limit, 2 of 2 jobs. The search
         // must then go on to Chg-2 and not fall back to Out-1.
         t.set("Chg-1", [](MEDIA_DBR& m) { m.VolJobs = 2; m.MaxVolJobs = 2; });
       },
       "Chg-2", "Append", "Max Volume jobs exceeded. Marking Volume \"Chg-1\" as Used."},
      {"autochanger: nothing usable in the changer, a volume outside it", "", 0, true,
       [](VolumeChoiceTest& t) {
         t.store_.autochanger = true;
         // With the only changer volume retired, the search widens to volumes outside the changer
         // and finds this one.
         t.make_volume("Out-1", t.pool_id_, "Append", 1000);
         t.make_volume("Chg-1", t.pool_id_, "Append", 3000);
         t.set("Chg-1", [](MEDIA_DBR& m) {
           m.InChanger = 1;
           m.StorageId = 1;
           m.VolJobs = 2;
           m.MaxVolJobs = 2;
         });
       },
       "Out-1", "Append", "Max Volume jobs exceeded. Marking Volume \"Chg-1\" as Used."},
  };
}

// The caller passes only the pool and the storage; the LTO case shows that the media type is still
// respected.
TEST_F(VolumeChoiceTest, OneTableOverSeededCatalogs) {
  int n = 0;
  for (const auto& c : choice_cases()) {
    SCOPED_TRACE(c.name);
    label_format_ = c.label_format;
    max_vols_ = c.max_vols;
    // A seed may have switched these on for the previous case.
    pool_.use_volume_once = false;
    store_.autochanger = false;
    fresh_catalog(n++);
    c.seed(*this);
    MEDIA_DBR mr{};
    mr.PoolId = pool_id_;
    mr.StorageId = (uint32_t)store_.StorageId;
    bool ok = find_next_volume_for_append(jcr_, &mr, 1, c.create);
    // An empty want means that the search has to return false.
    EXPECT_EQ(ok, *c.want != '\0') << messages_.all();
    if (ok) {
      EXPECT_STREQ(mr.VolumeName, c.want);
      EXPECT_EQ(mr.PoolId, pool_id_);
      // Read back from the catalog, to show that the pool and status were stored and not just set
      // in the caller's record.
      MEDIA_DBR row = volume(c.want);
      EXPECT_STREQ(row.VolStatus, c.want_status);
      EXPECT_EQ(row.PoolId, pool_id_);
    }
    if (c.message) {
      EXPECT_TRUE(messages_.has(c.message)) << messages_.all();
    }
  }
}

// The preview of every seeded catalog leaves the catalog as it was and
// names the volume that the search without creation then takes.
TEST_F(VolumeChoiceTest, PreviewChangesNothingAndNamesTheVolumeTheSearchTakes) {
  // The fixed order makes two snapshots comparable row by row.
  const std::string snapshot_sql[] = {"SELECT * FROM Media ORDER BY MediaId", "SELECT * FROM Pool ORDER BY PoolId"};
  auto snapshot = [&] {
    std::vector<std::vector<std::string>> all;
    for (const std::string& sql : snapshot_sql) {
      auto r = rows(sql);
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  };
  int n = 100;
  for (const auto& c : choice_cases()) {
    SCOPED_TRACE(c.name);
    label_format_ = c.label_format;
    max_vols_ = c.max_vols;
    pool_.use_volume_once = false;
    store_.autochanger = false;
    fresh_catalog(n++);
    c.seed(*this);
    const auto before = snapshot();
    // Seeding and earlier cases may have left messages, so only entries from this position on
    // belong to the preview.
    const size_t earlier = messages_.entries().size();
    MEDIA_DBR preview{};
    preview.PoolId = pool_id_;
    preview.StorageId = (uint32_t)store_.StorageId;
    bool previewed = preview_next_volume_for_append(jcr_, &preview, 1);
    EXPECT_EQ(snapshot(), before);
    const auto said = messages_.entries();
    for (size_t i = earlier; i < said.size(); i++) ADD_FAILURE() << "the preview said: " << said[i].text;
    MEDIA_DBR mr{};
    mr.PoolId = pool_id_;
    mr.StorageId = (uint32_t)store_.StorageId;
    // The search runs without creation to match the preview, so a case whose volume would first
    // have to be created ends with false on both sides.
    bool found = find_next_volume_for_append(jcr_, &mr, 1, false);
    EXPECT_EQ(previewed, found) << messages_.all();
    if (previewed && found) {
      EXPECT_STREQ(preview.VolumeName, mr.VolumeName);
      EXPECT_EQ(preview.PoolId, mr.PoolId);
    }
  }
}

// The longest legal name has 127 characters. Bytes outside ASCII are refused, and so are "." and
// "..", although "..." passes.
TEST(VolumeName, LegalNames) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"Vol-0001", true},       {"a:b.c_d", true},  {std::string(127, 'v'), true},
      {std::string(128, 'v'), false}, {"", false}, {"has blank", false},
      {"semi;colon", false},    {"quote'", false},  {"\xc3\xa9t\xc3\xa9", false},
      {"slash/no", false},      {".", false},       {"..", false},
      {"...", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_volume_name_legal(nullptr, c.name.c_str()), c.ok) << c.name;
  }
}

TEST_F(VolumeChoiceTest, ARecycledVolumeBecomesTheJobsVolume) {
  fresh_catalog(0);
  make_volume("Rec-1", pool_id_, "Recycle");
  MEDIA_DBR mr{};
  mr.PoolId = pool_id_;
  // Called directly, this step needs the media type in the record; the tests of the full search
  // leave it empty.
  bstrncpy(mr.MediaType, "File", sizeof(mr.MediaType));
  ASSERT_TRUE(find_recycled_volume(jcr_, false, &mr));
  EXPECT_EQ(jcr_->MediaId, volume("Rec-1").MediaId);
  char name[MAX_NAME_LENGTH];
  job_volume_name(jcr_, name);
  EXPECT_STREQ(name, "Rec-1");
}

TEST_F(VolumeChoiceTest, ScratchMoveKeepsVolumeCounts) {
  max_vols_ = 2;
  fresh_catalog(0);
  uint32_t s = make_pool("Scratch");
  make_volume("Scr-1", s, "Append");
  make_volume("Scr-2", s, "Append");
  make_volume("Scr-3", s, "Append");
  MEDIA_DBR mr{};
  mr.PoolId = pool_id_;
  // The volume taken is marked Full right afterwards, so the next search cannot reuse it and has
  // to draw on Scratch again.
  ASSERT_TRUE(find_next_volume_for_append(jcr_, &mr, 1, true));
  set(mr.VolumeName, [](MEDIA_DBR& m) { bstrncpy(m.VolStatus, "Full", sizeof(m.VolStatus)); });
  MEDIA_DBR mr2{};
  mr2.PoolId = pool_id_;
  ASSERT_TRUE(find_next_volume_for_append(jcr_, &mr2, 1, true));
  set(mr2.VolumeName, [](MEDIA_DBR& m) { bstrncpy(m.VolStatus, "Full", sizeof(m.VolStatus)); });
  // Two moves change the counts from 0 and 3 to 2 and 1.
  EXPECT_EQ(pool_record("Default").NumVols, 2u);
  EXPECT_EQ(pool_record("Scratch").NumVols, 1u);
  // Maximum Volumes holds: the third Scratch volume stays where it is.
  MEDIA_DBR mr3{};
  mr3.PoolId = pool_id_;
  EXPECT_FALSE(find_next_volume_for_append(jcr_, &mr3, 1, true));
  EXPECT_EQ(volume("Scr-3").PoolId, s);
}

}  // namespace
