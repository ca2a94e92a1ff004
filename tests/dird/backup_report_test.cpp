// Tests of the end of a Backup job: the WriteBootstrap file from the catalog and the job report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dird/backup.h"
#include "dird/job.h"
#include "dird/recycle.h"
#include "lib/btime.h"
#include "tests/dird/dird_test_util.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

// Checks how a backup job ends by filling in a job by hand and calling update_bootstrap_file or
// backup_cleanup on it directly. SetUp gives jcr_ a client, a file set, a catalog job row and one
// volume, and the tests then change only the fields they are about. The two daemons' results are
// plain fields here, so a test sets FDJobStatus and SDJobStatus before it calls backup_cleanup.
// Outcomes are read back from jcr_->JobStatus, the catalog row, the bootstrap file and the texts
// gathered in messages_.
class BackupEnd : public DaemonJobTest {
 protected:
  // The order matters: the client row must exist before the job row, which stores its ClientId,
  // and jcr_->JobId can be copied only once db_create_job_record has filled it in. The session id
  // and time are fixed numbers because the bootstrap test compares them literally.
  void SetUp() override {
    DaemonJobTest::SetUp();
    client_.hdr.name = (char*)"cl";
    jcr_->client = &client_;
    fileset_.hdr.name = (char*)"Full Set";
    jcr_->fileset = &fileset_;
    strcpy(jcr_->fileset_create_time, "2026-12-01 10:00:00");
    CLIENT_DBR cr{};
    bstrncpy(cr.Name, "cl", sizeof(cr.Name));
    bstrncpy(cr.Uname, "test-fd 1.0", sizeof(cr.Uname));
    ASSERT_TRUE(db_create_client_record(jcr_, db_, &cr));
    ASSERT_TRUE(db_update_client_record(jcr_, db_, &cr));
    JOB_DBR& jr = jcr_->job_record;
    bstrncpy(jr.Job, jcr_->Job, sizeof(jr.Job));
    bstrncpy(jr.Name, "NightlySave", sizeof(jr.Name));
    jr.JobType = JOBTYPE_BACKUP;
    jr.JobLevel = LEVEL_FULL;
    jr.SchedTime = 1700000000;
    jr.ClientId = cr.ClientId;
    ASSERT_TRUE(db_create_job_record(jcr_, db_, &jr)) << db_strerror(db_);
    jcr_->JobId = jr.JobId;
    jcr_->VolSessionId = 5;
    jcr_->VolSessionTime = 1766000000u;
    media_ = make_volume("Vol-0001", pool_id_, "Append");
  }
  // Records that files first to last of the job lie in blocks sb to eb of the volume. The start
  // and end file stay 0 from the initializer, which is why the bootstrap test expects VolFile=0-0.
  void add_jobmedia(uint32_t first, uint32_t last, uint32_t sb, uint32_t eb) {
    JOBMEDIA_DBR jm{};
    jm.JobId = jcr_->JobId;
    jm.MediaId = media_;
    jm.FirstIndex = first;
    jm.LastIndex = last;
    jm.StartBlock = sb;
    jm.EndBlock = eb;
    ASSERT_TRUE(db_create_jobmedia_record(jcr_, db_, &jm)) << db_strerror(db_);
  }
  // jcr_ holds plain pointers to client_ and fileset_, so they are members, not locals of SetUp:
  // they must outlive each use of the job.
  CLIENT client_{};
  FILESET fileset_{};
  uint32_t media_ = 0;
};

TEST_F(BackupEnd, WriteBootstrapFullReplacesIncrementalAppendsNothingWithoutBytes) {
  add_jobmedia(1, 40, 1, 310);
  std::string path = dir_ + "/job.bsr";
  write_file(dir_, "job.bsr", "old content\n");
  std::string where = dir_ + "/%n.bsr";
  // The job resource borrows the buffer of the local string, so the pointer is set back to nullptr
  // before the test returns. The %n in the path becomes the job's name, giving NightlySave.bsr.
  job_res_.write_bootstrap = where.data();
  set_jcr_job_status(jcr_, JOBSTAT_OK);

  jcr_->job_record.JobBytes = 0;
  update_bootstrap_file(jcr_);
  EXPECT_EQ(read_file(dir_ + "/NightlySave.bsr"), "") << "no file for a job without bytes";

  jcr_->job_record.JobBytes = 1000;
  update_bootstrap_file(jcr_);
  std::string body = std::string("Volume=\"Vol-0001\"\nMediaType=\"File\"\nVolSessionId=5\nVolSessionTime=1766000000\n") +
                     "VolFile=0-0\nVolBlock=1-310\nFileIndex=1-40\n";
  std::string full = read_file(dir_ + "/NightlySave.bsr");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The text between it and the job name is left unchecked.
  EXPECT_EQ(full.rfind("# ", 0), 0u);
  EXPECT_NE(full.find(" - NightlySave.2026-12-21_20.00.00_01 - Full\n" + body), std::string::npos) << full;
  jcr_->JobLevel = LEVEL_INCREMENTAL;
  update_bootstrap_file(jcr_);
  // The second entry differs from the first only in its level word: "Incremental" has 11 letters
  // and "Full" has 4, hence 7 more bytes. An entry that replaced the file would give full.size() +
  // 7 instead of twice the size plus 7.
  EXPECT_EQ(read_file(dir_ + "/NightlySave.bsr").size(), 2 * full.size() + 7) << "Incremental is 7 bytes longer";
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_OK);
  job_res_.write_bootstrap = nullptr;
}

TEST_F(BackupEnd, AJobFailedByTheEndChecksIsAnErrorInTheCatalogToo) {
  // The job's data went well, but no volume of it can be found: the report
  // says Error, and so must the job's catalog row.
  jcr_->FDJobStatus = JOBSTAT_OK;
  jcr_->SDJobStatus = JOBSTAT_OK;
  jcr_->MediaId = 0;
  set_jcr_job_status(jcr_, JOBSTAT_OK);
  backup_cleanup(jcr_, JOBSTAT_OK);
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_ERROR);
  JOB_DBR jr{};
  jr.JobId = jcr_->JobId;
  // Only JobId is set in this fresh record, so the status compared next comes from the catalog and
  // not from the job in memory.
  ASSERT_TRUE(db_get_job_record(jcr_, db_, &jr)) << db_strerror(db_);
  EXPECT_EQ(jr.JobStatus, JOBSTAT_ERROR);
  EXPECT_TRUE(messages_.has("*** Backup Error ***")) << messages_.all();
}

// Both daemons say OK, but a volume the job was given was recycled while
// the job ran: its data there is gone and the job does not end 'T', also
// when the recycled volume was handed to the job once more afterwards.
TEST_F(BackupEnd, AJobWhoseVolumeWasRecycledUnderItIsAnError) {
  // Counts over all messages so far, as they pile up from case to case; a caller takes the
  // difference of two counts.
  auto recycled_messages = [&] {
    size_t n = 0;
    for (const auto& e : messages_.entries())
      n += e.text.find("Volume \"Vol-0001\" was recycled while this job was writing it") != std::string::npos;
    return n;
  };
  // The cases that end OK come first, because an error status is kept by the shared job and would
  // spoil a later OK.
  struct Case {
    bool recycled;
    bool handed_again;  // after the recycle
    int status;
  } cases[] = {{false, false, JOBSTAT_OK},
               {false, true, JOBSTAT_OK},
               {true, false, JOBSTAT_ERROR},
               {true, true, JOBSTAT_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.recycled) + " " + std::to_string(c.handed_again));
    jcr_->written_volumes.clear();
    jcr_->end_claimed = false;  // one job record, ended once per case
    // The volume is read afresh, so a RecycleCount raised by an earlier case is this case's
    // starting point. If case three raises it from n to n+1, case four notes n+1 and then raises
    // it to n+2.
    MEDIA_DBR mr = volume("Vol-0001");
    note_volume_for_job(jcr_, &mr);
    if (c.recycled) rows("UPDATE Media SET RecycleCount=RecycleCount+1,VolStatus='Recycle' WHERE MediaId=" +
                         std::to_string(media_));
    // The second note carries the count already raised. It must not replace the first one, or the
    // recycle in case four would go unnoticed.
    if (c.handed_again) {
      mr = volume("Vol-0001");
      note_volume_for_job(jcr_, &mr);
    }
    jcr_->FDJobStatus = JOBSTAT_OK;
    jcr_->SDJobStatus = JOBSTAT_OK;
    jcr_->MediaId = media_;
    set_jcr_job_status(jcr_, JOBSTAT_OK);
    // An error stays: each case's own is told by its message.
    const size_t said = recycled_messages();
    backup_cleanup(jcr_, JOBSTAT_OK);
    EXPECT_EQ(jcr_->JobStatus, c.status) << messages_.all();
    // With the status stuck at error after case three, this is what proves case four: exactly one
    // new message for a recycled volume, also when it was noted twice, and none otherwise.
    EXPECT_EQ(recycled_messages() - said, c.recycled ? 1u : 0u) << messages_.all();
  }
  JOB_DBR jr{};
  jr.JobId = jcr_->JobId;
  ASSERT_TRUE(db_get_job_record(jcr_, db_, &jr)) << db_strerror(db_);
  EXPECT_EQ(jr.JobStatus, JOBSTAT_ERROR);
}

TEST_F(BackupEnd, AJobWhoseCloneDidNotStartEndsWithWarnings) {
  // The list does not own its items, since the command is a string literal that must not be freed.
  // The list itself is a local, so job_res_ lets go of it right after create_clones.
  alist run_cmds(1, not_owned_by_alist);
  run_cmds.append((void*)"job=Copy level=Full");
  job_res_.run_cmds = &run_cmds;
  create_clones(jcr_);
  job_res_.run_cmds = nullptr;
  jcr_->FDJobStatus = JOBSTAT_OK;
  jcr_->SDJobStatus = JOBSTAT_OK;
  jcr_->MediaId = media_;
  // Clearing the count after create_clones means the warning in the termination line must come
  // from something other than Errors, while JobStatus itself stays OK.
  jcr_->Errors = 0;  // the File daemon's count, which knows nothing of clones
  set_jcr_job_status(jcr_, JOBSTAT_OK);
  backup_cleanup(jcr_, JOBSTAT_OK);
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_OK) << messages_.all();
  EXPECT_TRUE(messages_.has("Could not start clone job.")) << messages_.all();
  EXPECT_TRUE(messages_.has("  Termination:            Backup OK -- with warnings\n")) << messages_.all();
}

TEST_F(BackupEnd, AFailedJobReportsAllThirtyLinesAsAnError) {
  jcr_->JobPriority = 10;
  // Values chosen to show the number formats: 1234 prints as 1,234, and 1234567 bytes divided by
  // 1048576 is about 1.177, printed as 1.18 MB.
  jcr_->SDJobFiles = 1234;
  jcr_->SDJobBytes = 1234567;
  jcr_->FDJobStatus = JOBSTAT_OK;
  jcr_->SDJobStatus = JOBSTAT_ERROR;
  jcr_->ReadBytes = 0;
  strcpy(jcr_->since, "");
  backup_cleanup(jcr_, JOBSTAT_ERROR);
  // The times are formatted after backup_cleanup, so they are those the job record holds once the
  // job has ended.
  char sched[50], start[50], end[50];
  bstrftimes(sched, sizeof(sched), jcr_->job_record.SchedTime);
  bstrftimes(start, sizeof(start), jcr_->job_record.StartTime);
  bstrftimes(end, sizeof(end), jcr_->job_record.EndTime);
  std::string report;
  for (const auto& e : messages_.entries())
    if (e.text.find("Wyvorn 2.0.3 (06Mar07): ") != std::string::npos) {
      report = e.text;
      EXPECT_EQ(e.type, MSG_ERROR);
    }
  ASSERT_FALSE(report.empty()) << messages_.all();
  int lines = 0;
  for (char c : report) lines += c == '\n';
  EXPECT_EQ(lines, 31) << report;  // 30 lines and the blank line after them
  // Most entries run from the label to the newline, so extra text after a value fails too. Each is
  // searched for on its own, which leaves the order of the lines unchecked.
  for (std::string want : {std::string("  JobId:                  ") + std::to_string(jcr_->JobId) + "\n",
                           std::string("  Backup Level:           Full\n"),
                           std::string("  Client:                 \"cl\" test-fd 1.0\n"),
                           std::string("  FileSet:                \"Full Set\" 2026-12-01 10:00:00\n"),
                           std::string("  Scheduled time:         ") + sched + "\n",
                           std::string("  End time:               ") + end + "\n",
                           std::string("  Priority:               10\n"),
                           std::string("  SD Files Written:       1,234\n"),
                           std::string("  SD Bytes Written:       1,234,567 (1.18 MB)\n"),
                           std::string("  Software Compression:   None\n"),
                           std::string("  VSS:                    no\n"),
                           std::string("  Volume Session Id:      5\n"),
                           std::string("  SD termination status:  Error\n"),
                           std::string("  Termination:            *** Backup Error ***\n\n")}) {
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n---\n" << report;
  }
  (void)start;
}

}  // namespace
}  // namespace dirtest
