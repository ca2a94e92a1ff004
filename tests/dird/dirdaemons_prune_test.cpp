// Tests of volume pruning and purging on a seeded catalog, with running jobs that must never be touched.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "dird/catreq.h"
#include "dird/next_vol.h"
#include "dird/prune.h"
#include "dird/purge.h"
#include "dird/console/ua.h"
#include "dird/recycle.h"
#include "tests/dird/dirdaemons_fixture.h"

using dirtest::DaemonJobTest;

namespace {

class PruneTest : public DaemonJobTest {
 public:
  void SetUp() override {
    DaemonJobTest::SetUp();
    jcr_->JobId = 0;  // the pruning context is not one of the seeded jobs
    ua_ = new_ua_context(jcr_);
    client_.hdr.name = (char*)"c1";
    client_.job_retention = 3600;
    client_.file_retention = 3600;
    CLIENT_DBR cr{};
    bstrncpy(cr.Name, "c1", sizeof(cr.Name));
    ASSERT_TRUE(db_create_client_record(nullptr, db_, &cr));
    client_id_ = cr.ClientId;
  }
  void TearDown() override {
    free_ua_context(ua_);
    for (DIR_JCR* r : running_) b_free_jcr(r);
    DaemonJobTest::TearDown();
  }
  // A finished backup of client c1, `age` seconds old, written on `media`.
  uint32_t make_job(utime_t age, uint32_t media) {
    JOB_DBR jr{};
    snprintf(jr.Job, sizeof(jr.Job), "job.%d", ++seq_);
    bstrncpy(jr.Name, "job", sizeof(jr.Name));
    jr.JobType = JOBTYPE_BACKUP;
    jr.JobLevel = LEVEL_FULL;
    jr.JobStatus = JOBSTAT_OK;
    jr.ClientId = client_id_;
    EXPECT_TRUE(db_create_job_record(nullptr, db_, &jr)) << db_strerror(db_);
    std::string id = std::to_string(jr.JobId);
    rows("UPDATE Job SET JobTDate=" + std::to_string(time(nullptr) - age) +
         ",JobFiles=1,ClientId=" + std::to_string(client_id_) + " WHERE JobId=" + id);
    if (media) {
      JOBMEDIA_DBR jm{};
      jm.JobId = jr.JobId;
      jm.MediaId = media;
      jm.FirstIndex = jm.LastIndex = 1;
      EXPECT_TRUE(db_create_jobmedia_record(nullptr, db_, &jm)) << db_strerror(db_);
    }
    return jr.JobId;
  }
  // A registered job record with this JobId (a job that runs).
  DIR_JCR* running(uint32_t JobId, uint32_t media = 0) {
    DIR_JCR* r = new_jcr<DIR_JCR>(nullptr);
    r->JobId = JobId;
    r->MediaId = media;
    running_.push_back(r);
    return r;
  }
  // A running job that writes volumes of `pool` through store_ and started
  // writing at `start`.
  DIR_JCR* writing(uint32_t JobId, uint32_t pool, utime_t start) {
    DIR_JCR* r = running(JobId);
    r->write_start = start;
    r->job_record.PoolId = pool;
    r->wstore = &store_;  // not owned: the record's end frees only its storage list
    return r;
  }
  size_t job_rows(uint32_t JobId) { return rows("SELECT JobId FROM Job WHERE JobId=" + std::to_string(JobId)).size(); }

  UAContext* ua_ = nullptr;
  CLIENT client_{};
  uint32_t client_id_ = 0;
  int seq_ = 0;
  std::vector<DIR_JCR*> running_;
};

// Here ok is the expected result of prune_volume. It is true when no job is left on the volume,
// which does not mean purged: the Append row returns true and keeps its status.
struct VolumeCase {
  const char* name;
  const char* status;
  int enabled;
  std::vector<utime_t> job_ages;  // jobs on the volume
  int running_index;              // index of a job that runs, -1 none
  bool volume_written;            // a running job writes the volume
  bool ok;
  const char* status_after;
  size_t jobs_left;
};

TEST_F(PruneTest, PruneVolumeTable) {
  const VolumeCase cases[] = {
      {"old jobs: volume purged", "Full", 1, {10000, 20000}, -1, false, true, "Purged", 0},
      {"young job kept", "Full", 1, {10000, 60}, -1, false, false, "Full", 1},
      {"running job never pruned", "Used", 1, {10000}, 0, false, false, "Used", 1},
      {"volume a running job writes", "Full", 1, {10000}, -1, true, false, "Full", 1},
      {"append volume without jobs stays", "Append", 1, {}, -1, false, true, "Append", 0},
      {"full volume without jobs is purged", "Full", 1, {}, -1, false, true, "Purged", 0},
      {"archived volume untouched", "Full", 2, {10000}, -1, false, false, "Full", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Volumes are named by row order, V0, V1 and so on, and the message checks after the loop
    // depend on that order.
    std::string vol = "V" + std::to_string(n++);
    uint32_t media = make_volume(vol.c_str(), pool_id_, c.status);
    std::vector<uint32_t> jobs;
    for (utime_t age : c.job_ages) jobs.push_back(make_job(age, media));
    if (c.running_index >= 0) running(jobs[c.running_index]);
    // No seeded job has the id 9999, so only the MediaId of this record can protect the volume.
    if (c.volume_written) running(9999, media);
    MEDIA_DBR mr = volume(vol.c_str());
    // Changed only in the record handed to prune_volume; the catalog row is left as it was.
    mr.Enabled = c.enabled;
    EXPECT_EQ(prune_volume(ua_, &mr), c.ok) << messages_.all();
    EXPECT_STREQ(volume(vol.c_str()).VolStatus, c.status_after);
    size_t left = 0;
    for (uint32_t j : jobs) left += job_rows(j);
    EXPECT_EQ(left, c.jobs_left);
  }
  EXPECT_TRUE(messages_.has("Pruned 2 Jobs on Volume \"V0\" from catalog.")) << messages_.all();
  EXPECT_TRUE(messages_.has("Pruned 1 Job on Volume \"V1\" from catalog.")) << messages_.all();
}

// The Storage daemon's JobMedia rows for a volume may come late: a volume
// written since a still-running job started may hold its data although no
// row names the job, and is never pruned, purged or recycled.
TEST_F(PruneTest, VolumeWrittenSinceARunningJobStartedIsNeverReused) {
  const utime_t now = time(nullptr);
  pool_.auto_prune = true;
  pool_.recycle_oldest_volume = true;
  DIR_JCR* writer = writing(9998, pool_id_, now - 100);
  make_volume("Busy", pool_id_, "Full", now - 50);
  make_volume("BusyPurged", pool_id_, "Purged", now - 40);
  make_volume("Quiet", pool_id_, "Full", now - 1000);  // last written before the job started

  MEDIA_DBR busy = volume("Busy");
  EXPECT_FALSE(prune_volume(ua_, &busy));
  EXPECT_EQ(purge_jobs_from_volume(ua_, &busy), 1);
  EXPECT_TRUE(messages_.has("Volume \"Busy\" is in use by a running job and cannot be purged.")) << messages_.all();
  EXPECT_FALSE(recycle_volume(jcr_, &busy));
  EXPECT_STREQ(volume("Busy").VolStatus, "Full");

  MEDIA_DBR purged = volume("BusyPurged");
  const char* reason = nullptr;
  check_if_volume_valid_or_recyclable(jcr_, &purged, &reason);
  EXPECT_NE(reason, nullptr);
  EXPECT_STREQ(volume("BusyPurged").VolStatus, "Purged");

  // The volume choice prunes and recycles only the volume written before.
  MEDIA_DBR mr{};
  mr.PoolId = pool_id_;
  ASSERT_TRUE(find_next_volume_for_append(jcr_, &mr, 1, false)) << messages_.all();
  EXPECT_STREQ(mr.VolumeName, "Quiet");
  EXPECT_STREQ(volume("Busy").VolStatus, "Full");
  EXPECT_STREQ(volume("BusyPurged").VolStatus, "Purged");
  EXPECT_FALSE(messages_.has("All records pruned from Volume \"Busy\"")) << messages_.all();

  // A volume the job was given is its own, even when the Storage daemon's
  // clock put its last write before the job's start.
  make_volume("Given", pool_id_, "Full", now - 5000);
  MEDIA_DBR given = volume("Given");
  note_volume_for_job(writer, &given);
  EXPECT_FALSE(prune_volume(ua_, &given));
  EXPECT_STREQ(volume("Given").VolStatus, "Full");

  // Once the job has ended the volume may be reused.
  running_.pop_back();
  b_free_jcr(writer);
  busy = volume("Busy");
  EXPECT_TRUE(prune_volume(ua_, &busy));
  EXPECT_STREQ(volume("Busy").VolStatus, "Purged");
}

// Only a running job that writes volumes of the pool and media type guards
// the volumes written since it started: a long job elsewhere, or one that
// writes nothing, lets them be reused.
TEST_F(PruneTest, VolumesWrittenSinceAJobStartedAreGuardedOnlyInThePoolAndMediaTypeItWrites) {
  const utime_t now = time(nullptr);
  const uint32_t other_pool = make_pool("Other");
  struct Case {
    const char* what;
    uint32_t pool;           // the writer's pool, 0: not known
    const char* media_type;  // of the writer's storage
    bool writes;             // it has a storage to write to
    bool guarded;
  } cases[] = {
      {"same pool and media type", pool_id_, "File", true, true},
      {"pool not known", 0, "File", true, true},
      {"another pool", other_pool, "File", true, false},
      {"another media type", pool_id_, "Tape", true, false},
      {"a job that writes nothing", pool_id_, "File", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string vol = "W" + std::to_string(n++);
    make_volume(vol.c_str(), pool_id_, "Full", now - 50);
    STORE store = store_;
    store.media_type = (char*)c.media_type;
    DIR_JCR* writer = writing(9000 + n, c.pool, now - 100);
    writer->wstore = c.writes ? &store : nullptr;
    MEDIA_DBR mr = volume(vol.c_str());
    EXPECT_EQ(volume_in_use(&mr), c.guarded);
    EXPECT_EQ(prune_volume(ua_, &mr), !c.guarded) << messages_.all();
    EXPECT_STREQ(volume(vol.c_str()).VolStatus, c.guarded ? "Full" : "Purged");
    running_.pop_back();
    b_free_jcr(writer);
  }
}

TEST_F(PruneTest, PurgeJobsFromVolume) {
  uint32_t recycled = make_volume("Rec", pool_id_, "Recycle");
  make_job(10, recycled);
  MEDIA_DBR rec = volume("Rec");
  EXPECT_EQ(purge_jobs_from_volume(ua_, &rec), 0);
  EXPECT_TRUE(messages_.has("Volume \"Rec\" has VolStatus \"Recycle\" and cannot be purged.\n"
                            "The VolStatus must be: Append, Full, Used, or Error to be purged.\n"));

  uint32_t full = make_volume("Full", pool_id_, "Full");
  uint32_t a = make_job(10, full), b = make_job(10, full);
  MEDIA_DBR mr = volume("Full");
  EXPECT_EQ(purge_jobs_from_volume(ua_, &mr), 1);
  EXPECT_EQ(job_rows(a) + job_rows(b), 0u);
  EXPECT_STREQ(volume("Full").VolStatus, "Purged");
  EXPECT_TRUE(messages_.has("2 Files on Volume \"Full\" purged from catalog."));
  EXPECT_TRUE(messages_.has("There are no more Jobs associated with Volume \"Full\". Marking it purged."));
  // The job record names the purged volume before its event is raised.
  char named[MAX_NAME_LENGTH];
  job_volume_name(jcr_, named);
  EXPECT_STREQ(named, "Full");

  // A job still running keeps its rows, and its volume stays as it is.
  uint32_t used = make_volume("Used", pool_id_, "Used");
  uint32_t c = make_job(10, used);
  running(c);
  MEDIA_DBR u = volume("Used");
  EXPECT_EQ(purge_jobs_from_volume(ua_, &u), 1);
  EXPECT_EQ(job_rows(c), 1u);
  EXPECT_STREQ(volume("Used").VolStatus, "Used");
}

TEST_F(PruneTest, PruneJobsOfAClient) {
  uint32_t media = make_volume("Vol", pool_id_, "Full");
  uint32_t old1 = make_job(10000, media);
  uint32_t old_running = make_job(10000, media);
  uint32_t young = make_job(60, media);
  // Old enough to be pruned, so only its being registered as running keeps the row.
  running(old_running);
  EXPECT_EQ(prune_jobs(ua_, &client_, JOBTYPE_BACKUP), 1);
  EXPECT_EQ(job_rows(old1), 0u);
  EXPECT_EQ(job_rows(old_running), 1u);
  EXPECT_EQ(job_rows(young), 1u);
  EXPECT_TRUE(messages_.has("Pruned 1 Job for client c1 from catalog.")) << messages_.all();
  // Longer than the age of the remaining old job, so nothing qualifies. The result is still 1 when
  // no job is found.
  client_.job_retention = 1000000;
  EXPECT_EQ(prune_jobs(ua_, &client_, JOBTYPE_BACKUP), 1);
  EXPECT_TRUE(messages_.has("No Jobs found to prune.")) << messages_.all();
}

struct RetentionCase {
  const char* name;
  bool auto_prune;
  utime_t job_age;
  const char* want;  // "" for no volume
};

// A volume that is past retention is taken only if the pool also allows pruning.
TEST_F(PruneTest, VolumeChoiceRecyclesAVolumePastItsRetention) {
  const RetentionCase cases[] = {
      {"retention passed, pool prunes", true, 10000, "Old"},
      {"retention passed, no pruning asked", false, 10000, ""},
      {"retention not passed", true, 60, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Retires the volume of the previous case so that it cannot be chosen, then renames it to free
    // the name. Both statements look it up as Old, so the status has to change first. In the first
    // pass they match no row.
    rows("UPDATE Media SET VolStatus='Archive' WHERE VolumeName='Old'");
    rows("UPDATE Media SET VolumeName='Old" + std::to_string(n++) + "' WHERE VolumeName='Old'");
    pool_.auto_prune = c.auto_prune;
    uint32_t media = make_volume("Old", pool_id_, "Full");
    make_job(c.job_age, media);
    MEDIA_DBR mr{};
    mr.PoolId = pool_id_;
    bool ok = find_next_volume_for_append(jcr_, &mr, 1, true);
    EXPECT_EQ(ok, *c.want != '\0') << messages_.all();
    if (ok) {
      EXPECT_STREQ(mr.VolumeName, c.want);
      // Taking the volume has pruned its job and left it marked Recycle.
      EXPECT_STREQ(volume("Old").VolStatus, "Recycle");
    }
  }
}

// Both times count: the last write must be past retention before recycling is tried at all, and
// then the volume's jobs must be old enough to prune. The two refusals give different reasons.
TEST_F(PruneTest, CurrentVolumeIsRecycledOnlyPastItsRetention) {
  pool_.recycle_current_volume = true;
  const struct {
    const char* name;
    utime_t last_written_age;
    utime_t job_age;
    bool valid;
    const char* reason_part;
  } cases[] = {
      {"retention passed", 10000, 10000, true, nullptr},
      {"data not yet pruned", 10000, 60, false, "cannot automatically recycle current volume"},
      {"written recently", 60, 10000, false, "but should be Append, Purged or Recycle"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string vol = "Cur" + std::to_string(n++);
    uint32_t media = make_volume(vol.c_str(), pool_id_, "Full", time(nullptr) - c.last_written_age);
    make_job(c.job_age, media);
    MEDIA_DBR mr = volume(vol.c_str());
    // Set to null again for each case, because a null reason afterwards means the volume is valid.
    const char* reason = nullptr;
    check_if_volume_valid_or_recyclable(jcr_, &mr, &reason);
    EXPECT_EQ(reason == nullptr, c.valid) << (reason ? reason : "");
    if (c.reason_part) {
      ASSERT_NE(reason, nullptr);
      EXPECT_NE(std::string(reason).find(c.reason_part), std::string::npos) << reason;
    }
    // A refused volume must keep its status in the catalog.
    EXPECT_STREQ(volume(vol.c_str()).VolStatus, c.valid ? "Recycle" : "Full");
  }
}

}  // namespace
