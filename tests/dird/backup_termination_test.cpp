// Tests of the File daemon's end-of-job line as the Backup job reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dird/backup.h"
#include "lib/bsock.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

// Feeds scripted end-of-job lines to wait_for_job_termination and checks the status and counters
// it leaves in the job. In run, a scripted peer plays the File daemon: it sends the lines, signals
// the end of data and expects a terminate signal back. The Storage daemon's status is set
// beforehand, since the final result depends on both daemons.
class FdTermination : public DaemonJobTest {
 protected:
  void TearDown() override {
    if (jcr_) jcr_->file_bsock = nullptr;  // the peer owns the connection
    DaemonJobTest::TearDown();
  }
  int run(const std::vector<std::string>& lines, int sd_status) {
    jcr_->SDJobStatus = sd_status;
    peer_->start([lines](ScriptedPeer& p) {
      for (const auto& l : lines) p.send(l);
      p.signal(NETSIG_EOD);
      p.expect_signal(NETSIG_TERMINATE);
    });
    jcr_->file_bsock = peer_->director();
    jcr_->file_bsock->jcr = jcr_;
    int status = wait_for_job_termination(jcr_);
    peer_->join();
    return status;
  }
};

TEST_F(FdTermination, EndLineFormsAndTheFinalStatus) {
  struct Case {
    std::vector<std::string> lines;
    int sd_status;
    int want;
    bool vss;
    const char* message;  // a message that must appear ("" none)
  };
  // TermCode is the status letter as a number: 84 is 'T'. The shorter line without VSS and Encrypt
  // is accepted too and leaves VSS false. A second end line is reported as unexpected, and
  // JobFiles stays 12 rather than becoming 99.
  const Case cases[] = {
      {{"2800 End Job TermCode=84 JobFiles=12 ReadBytes=5000 JobBytes=4000 Errors=1 VSS=1 Encrypt=0\n"}, 'T', 'T',
       true, ""},
      {{"2800 End Job TermCode=84 JobFiles=12 ReadBytes=5000 JobBytes=4000 Errors=1\n"}, 'T', 'T', false, ""},
      {{"2800 End Job TermCode=84 JobFiles=12 ReadBytes=5000 JobBytes=4000 Errors=1\n",
        "2800 End Job TermCode=84 JobFiles=99 ReadBytes=1 JobBytes=1 Errors=0\n"},
       'T', 'T', false, "Unexpected Client Job message: 2800 End Job TermCode=84 JobFiles=99"},
      {{"2800 End Job TermCode=84 JobFiles=12 ReadBytes=5000 JobBytes=4000 Errors=1\n"}, 'E', 'E', false, ""},
      {{"2999 something else\n"}, 'T', 'E', false, "No Job status returned from FD.\n"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // The first case uses the setup made by the test framework; later ones need a new job and
    // peer.
    if (i > 0) {
      TearDown();
      SetUp();
    }
    EXPECT_EQ(run(c.lines, c.sd_status), c.want) << messages_.all();
    // Picks the cases in which a valid end line arrived, including the one where only the Storage
    // daemon failed.
    if (c.want == 'T' || c.sd_status == 'E') {
      EXPECT_EQ(jcr_->JobFiles, 12u);
      EXPECT_EQ(jcr_->ReadBytes, 5000u);
      EXPECT_EQ(jcr_->JobBytes, 4000u);
      EXPECT_EQ(jcr_->Errors, 1u);
      EXPECT_EQ(jcr_->VSS, c.vss);
      EXPECT_EQ(jcr_->FDJobStatus, 'T');
    } else {
      EXPECT_EQ(jcr_->FDJobStatus, 'E');
    }
    if (*c.message) EXPECT_TRUE(messages_.has(c.message)) << messages_.all();
  }
}

}  // namespace
}  // namespace dirtest
