// The status report while jobs end: the DCRs it reads are freed by their
// jobs between two pieces of the report (where a slow Director holds the
// report up), and the report must not read freed memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/jcr.h"
#include "lib/parse_conf.h"
#include "stored/acquire.h"
#include "stored/dev.h"
#include "stored/reserve.h"
#include "stored/sd_jcr.h"
#include "stored/status.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

namespace {

// A job of the report: its record and its write DCR on the device.
struct Job {
  STORED_JCR* jcr = nullptr;
  const char* volume;
};

// The report's reader: collects the text and ends a job where a piece
// names it, as a job's end does while the report waits on its connection.
struct Reader {
  std::string text;
  struct EndAt {
    std::string piece;  // a piece containing this ends the job
    Job* job;
  };
  std::vector<EndAt> ends;
};

void read_piece(const char* msg, int len, void* ctx) {
  Reader* r = static_cast<Reader*>(ctx);
  std::string piece(msg, (size_t)len);
  r->text += piece;
  for (Reader::EndAt& e : r->ends) {
    if (e.job && piece.find(e.piece) != std::string::npos) {
      free_dcr(e.job->jcr->dcr);
      e.job = nullptr;
    }
  }
}

class SdStatusJobEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sd-status-end-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cf = dir_ + "/sd.conf";
    std::ofstream(cf) << "Storage {\n  Name = status-sd\n  WorkingDirectory = \"" << dir_
                      << "\"\n  Pid Directory = \"" << dir_ << "\"\n}\n"
                      << "Director {\n  Name = d\n  Password = \"p\"\n}\n"
                      << "Device {\n  Name = File1\n  Media Type = File\n  Device Type = File\n"
                      << "  Archive Device = " << dir_ << "\n}\n"
                      << "Messages {\n  Name = Standard\n  stdout = all\n}\n";
    init_reservations_lock();
    init_stored_config_tables();
    ASSERT_TRUE(parse_config(cf.c_str(), nullptr, MSG_ERROR));
    this_storage = reinterpret_cast<STORAGE_RES*>(GetNextRes(SD_RES_STORAGE, nullptr));
    res_ = reinterpret_cast<DEVRES*>(GetNextRes(SD_RES_DEVICE, nullptr));
    ASSERT_NE(res_, nullptr);
    res_->dev = init_dev(nullptr, res_);
    ASSERT_NE(res_->dev, nullptr);
    dev_ = res_->dev;
    bstrncpy(dev_->VolCatInfo.VolCatName, "Vol-A", sizeof(dev_->VolCatInfo.VolCatName));
    ASSERT_GE(dev_->open(nullptr, CREATE_READ_WRITE), 0) << dev_->errmsg;
  }
  void TearDown() override {
    for (Job& j : jobs_) {
      if (!j.jcr) continue;
      free_dcr(j.jcr->dcr);
      b_free_jcr(j.jcr);
    }
    if (dev_) {
      dev_->dev_blocked = BST_NOT_BLOCKED;
      dev_->close();
      dev_->term();
      res_->dev = nullptr;
    }
    // The ended jobs went to the terminated-jobs list.
    term_last_jobs_list();
    free_config_resources();
    term_reservations_lock();
    this_storage = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // A job writing to the device and waiting for the operator to mount its
  // volume; its DCR is attached to the device.
  Job* add_job(uint32_t jobid, const char* volume) {
    Job& j = jobs_[jobid - 1];
    j.volume = volume;
    j.jcr = new_jcr<STORED_JCR>(nullptr);
    j.jcr->JobId = jobid;
    j.jcr->JobType = JOBTYPE_BACKUP;
    j.jcr->JobLevel = 'F';
    snprintf(j.jcr->Job, sizeof(j.jcr->Job), "Save%u.2026-12-21_20.00.00_0%u", jobid, jobid);
    j.jcr->JobStatus = JOBSTAT_WAIT_MOUNT;
    j.jcr->dcr = new_dcr(j.jcr, dev_);
    bstrncpy(j.jcr->dcr->VolumeName, volume, sizeof(j.jcr->dcr->VolumeName));
    bstrncpy(j.jcr->dcr->pool_name, "Default", sizeof(j.jcr->dcr->pool_name));
    return &j;
  }
  std::string dir_;
  DEVRES* res_ = nullptr;
  DEVICE* dev_ = nullptr;
  Job jobs_[3];
};

TEST_F(SdStatusJobEndTest, JobsEndingWhileTheReportIsSentAreNotReadAfterTheirEnd) {
  Job* first = add_job(1, "Vol-A");
  add_job(2, "Vol-B");
  Job* third = add_job(3, "Vol-C");
  ASSERT_TRUE(first->jcr->dcr->is_attached);
  dev_->dev_blocked = BST_WAITING_FOR_SYSOP;

  Reader reader;
  // The first job ends once its Writing piece is out (its spooling line
  // still to come); the third once the device's first mount-wait line is.
  reader.ends = {{"Writing: Full Backup job Save1 JobId=1 ", first},
                 {"waiting for mount of volume \"Vol-B\"", third}};
  output_status(read_piece, &reader);
  const std::string& out = reader.text;
  EXPECT_NE(out.find("Writing: Full Backup job Save1 JobId=1 Volume=\"Vol-A\"\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("    spooling=0 despooling=0 despool_wait=0\n"), std::string::npos) << out;
  // The device section sees the jobs still attached when it began.
  EXPECT_EQ(out.find("waiting for mount of volume \"Vol-A\""), std::string::npos) << out;
  EXPECT_NE(out.find("    Device is BLOCKED waiting for mount of volume \"Vol-B\".\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("    Device is BLOCKED waiting for mount of volume \"Vol-C\".\n"), std::string::npos)
      << out;
  EXPECT_EQ(first->jcr->dcr, nullptr);
  EXPECT_EQ(third->jcr->dcr, nullptr);

  // The next report has neither job's DCR.
  Reader again;
  output_status(read_piece, &again);
  EXPECT_EQ(again.text.find("JobId=1 "), std::string::npos) << again.text;
  EXPECT_EQ(again.text.find("Vol-C"), std::string::npos) << again.text;
  EXPECT_NE(again.text.find("Writing: Full Backup job Save2 JobId=2 Volume=\"Vol-B\"\n"),
            std::string::npos)
      << again.text;
}

}  // namespace
