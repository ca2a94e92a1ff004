// Tests of Restore jobs on the Director: the commands to a scripted File daemon, the end of the job and its report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cats/cats.h"
#include "dird/dird_conf.h"
#include "dird/job.h"
#include "dird/restore.h"
#include "lib/bsock.h"
#include "lib/smartall.h"
#include "tests/dird/dird_test_util.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

// Runs send_restore_commands against a scripted File daemon and restore_cleanup against a catalog,
// with the job record, database, peer and captured messages coming from DaemonJobTest. SetUp turns
// the job into a Restore that reads from the fixture's own store_, and set_bootstrap supplies the
// file to be sent or removed. Tests that talk to the daemon start the script first, then attach
// the peer's connection to the job and join before reading the recorded failures. Table-driven
// tests call TearDown and SetUp for each case, so no state carries over.
class RestoreJob : public DaemonJobTest {
 protected:
  void SetUp() override {
    DaemonJobTest::SetUp();
    jcr_->JobType = JOBTYPE_RESTORE;
    jcr_->JobLevel = LEVEL_NONE;
    jcr_->rstore = &store_;
    store_.address = (char*)"127.0.0.1";
    store_.sd_port = 9103;
    // Starts at zero so that a test can see the port being filled in from sd_port while the
    // storage command is made.
    store_.sdd_port = 0;
  }
  void TearDown() override {
    // Has to happen before the base class tears the job down, while the job record still exists.
    if (jcr_) jcr_->file_bsock = nullptr;  // the peer owns the connection
    DaemonJobTest::TearDown();
  }
  // Writes the file and makes it the job's bootstrap. The job gets its own copy of the path,
  // replacing the one it held; generated marks the file as made for this job, which decides
  // whether restore_cleanup removes it.
  void set_bootstrap(const std::string& text, bool generated) {
    bootstrap_ = write_file(dir_, "job.bsr", text);
    bfree(jcr_->bootstrap_file);
    jcr_->bootstrap_file = bstrdup(bootstrap_.c_str());
    jcr_->unlink_bootstrap = generated;
  }
  std::string bootstrap_;
};

TEST_F(RestoreJob, FileDaemonGetsStorageWithItsTlsNeedBootstrapAndRestoreLine) {
  struct Case {
    bool tls_enable, tls_require;
    // The value expected on the storage line: 0 without TLS, 1 when it is enabled, 2 when it is
    // also required.
    int ssl;
    const char* where;
    // Blanks travel as the byte 1. The literal in the table is split after \x01 because a hex
    // escape takes every hex digit that follows, and the "b" of "blank" is one.
    const char* where_sent;
    int replace;
  } cases[] = {
      {false, false, 0, "/tmp/out", "/tmp/out", 0},
      {true, false, 1, "/tmp/with blank", "/tmp/with\x01" "blank", 'n'},
      {true, true, 2, nullptr, "", 'w'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssl);
    TearDown();
    SetUp();
    store_.tls_enable = c.tls_enable;
    store_.tls_require = c.tls_require;
    set_bootstrap("Volume=\"A\"\nFileIndex=1-3\n", false);
    if (c.where) jcr_->where = bstrdup(c.where);
    jcr_->replace = c.replace;
    const std::string storage = "storage address=127.0.0.1 port=9103 ssl=" + std::to_string(c.ssl) + "\n";
    // A replace value of 0 is sent as 'a', and a job without a where sends an empty "where=".
    const std::string restore = std::string("restore replace=") + char(c.replace ? c.replace : 'a') +
                                " prelinks=0 where=" + c.where_sent + "\n";
    // Each reply is sent only after its command has arrived in full. The bootstrap goes out one
    // line per message, and the end-of-data signal closes it before the daemon answers.
    peer_->start([&](ScriptedPeer& p) {
      p.expect(storage);
      p.send("2000 OK storage\n");
      p.expect("bootstrap\n");
      p.expect("Volume=\"A\"\n");
      p.expect("FileIndex=1-3\n");
      p.expect_signal(NETSIG_EOD);
      p.send("2000 OK bootstrap\n");
      p.expect(restore);
      p.send("2000 OK restore\n");
    });
    jcr_->file_bsock = peer_->director();
    jcr_->file_bsock->jcr = jcr_;
    EXPECT_TRUE(send_restore_commands(jcr_)) << messages_.all();
    peer_->join();
    // The text after << is evaluated only when the check fails, so element 0 is read only if there
    // is a failure.
    EXPECT_TRUE(peer_->failures().empty()) << peer_->failures()[0];
    EXPECT_EQ(store_.sdd_port, 9103u);
    if (c.where) EXPECT_STREQ(jcr_->where, c.where);  // the job's text keeps its blanks
  }
}

TEST_F(RestoreJob, RefusedStorageLineStopsTheJob) {
  set_bootstrap("Volume=\"A\"\n", false);
  peer_->start([](ScriptedPeer& p) {
    p.next();
    // The script ends with this refusal, so the job must give up on the storage reply without
    // waiting for answers to bootstrap or restore.
    p.send("2999 no\n");
  });
  jcr_->file_bsock = peer_->director();
  jcr_->file_bsock->jcr = jcr_;
  EXPECT_FALSE(send_restore_commands(jcr_));
  peer_->join();
}

TEST_F(RestoreJob, EndStatusAndReportByFilesRestored) {
  // Only a normal end is judged by the file count: 'T' with 3 of 5 files becomes 'E', while 7 of 5
  // stays 'T'. Jobs that come in as 'A' or 'E' keep that status even with 0 files.
  struct Case {
    int term;
    uint32_t expected, restored;
    bool generated;
    int status;
    const char* termination;
  } cases[] = {
      {'T', 5, 5, true, 'T', "  Termination:            Restore OK\n"},
      {'T', 5, 7, false, 'T', "  Termination:            Restore OK\n"},  // more than expected is fine
      {'T', 5, 3, true, 'E', "  Termination:            *** Restore Error ***\n"},
      {'A', 5, 0, false, 'A', "  Termination:            Restore Canceled\n"},
      {'E', 5, 0, true, 'E', "  Termination:            *** Restore Error ***\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, char(c.term)) + " " + std::to_string(c.restored));
    TearDown();
    SetUp();
    bstrncpy(jcr_->job_record.Job, jcr_->Job, sizeof(jcr_->job_record.Job));
    bstrncpy(jcr_->job_record.Name, "RestoreFiles", sizeof(jcr_->job_record.Name));
    jcr_->job_record.JobType = JOBTYPE_RESTORE;
    // The catalog row must exist before the cleanup, and its new JobId is copied to the job,
    // because the status is read back from that row below.
    ASSERT_TRUE(db_create_job_record(jcr_, db_, &jcr_->job_record)) << db_strerror(db_);
    jcr_->JobId = jcr_->job_record.JobId;
    set_bootstrap("Volume=\"A\"\n", c.generated);
    jcr_->ExpectedFiles = c.expected;
    jcr_->JobFiles = c.restored;
    restore_cleanup(jcr_, c.term);
    EXPECT_EQ(jcr_->JobStatus, c.status) << messages_.all();
    EXPECT_TRUE(messages_.has(c.termination)) << messages_.all();
    EXPECT_TRUE(messages_.has("  Files Expected:         5\n")) << messages_.all();
    // The status changes in just one case, 3 files of 5, so the numbers can be written out here.
    if (c.status != c.term) EXPECT_TRUE(messages_.has("Restored 3 of the 5 files expected.\n"));
    EXPECT_EQ(rows("SELECT JobStatus FROM Job WHERE JobId=" + std::to_string(jcr_->JobId)),
              (std::vector<std::vector<std::string>>{{std::string(1, char(c.status))}}));
    // A bootstrap made for the job goes with it; a named one stays.
    EXPECT_EQ(access(bootstrap_.c_str(), F_OK) == 0, !c.generated);
  }
}

// Errors the File daemon reports leave the job 'T' but its end is not a
// plain "Restore OK".
TEST_F(RestoreJob, FileDaemonErrorsAreNoPlainOk) {
  bstrncpy(jcr_->job_record.Job, jcr_->Job, sizeof(jcr_->job_record.Job));
  bstrncpy(jcr_->job_record.Name, "RestoreFiles", sizeof(jcr_->job_record.Name));
  jcr_->job_record.JobType = JOBTYPE_RESTORE;
  ASSERT_TRUE(db_create_job_record(jcr_, db_, &jcr_->job_record)) << db_strerror(db_);
  jcr_->JobId = jcr_->job_record.JobId;
  set_bootstrap("Volume=\"A\"\n", true);
  jcr_->ExpectedFiles = 5;
  jcr_->JobFiles = 5;
  // All 5 expected files were restored, so the single error alone has to turn the plain OK into
  // one with warnings.
  jcr_->Errors = 1;
  restore_cleanup(jcr_, 'T');
  EXPECT_TRUE(messages_.has("  FD Errors:              1\n")) << messages_.all();
  EXPECT_TRUE(messages_.has("  Termination:            Restore OK -- with warnings\n")) << messages_.all();
}

}  // namespace
}  // namespace dirtest
