// Requests to the Director against a scripted Director on a socket pair: the answers' parsing and range checks, the candidate search, updates, JobMedia and attribute records.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/bsock.h"
#include "lib/jcr.h"
#include "lib/serial.h"
#include "stored/askdir.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/device_use.h"
#include "stored/lock.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "tests/stored/sd_peer.h"

namespace {

// A complete answer of 22 fields. The space in the volume name travels as byte 1, and VolBytes and
// MaxVolBytes exceed 32 bits, so a parser that narrowed them to 32 bits would fail the test.
const char kGood[] =
    "1000 OK VolName=My\x01" "Vol VolJobs=3 VolFiles=4 VolBlocks=5 VolBytes=6000000000 VolMounts=7 "
    "VolErrors=0 VolWrites=9 MaxVolBytes=10000000000 VolCapacityBytes=11 VolStatus=Append "
    "Slot=2 MaxVolJobs=12 MaxVolFiles=13 InChanger=5 VolReadTime=14 VolWriteTime=15 EndFile=16 "
    "EndBlock=17 VolParts=0 LabelType=0 MediaId=18\n";

// A job record whose Director session is one end of a socket pair; the
// other end is the scripted Director.
class AskDirTest : public ::testing::Test {
 protected:
  // Both ends live in one thread. A test therefore queues the scripted answer before it makes the
  // call that reads it; the socket buffer holds the answer until then, while the opposite order
  // would block forever.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    jcr_ = new_jcr<STORED_JCR>(nullptr);
    bstrncpy(jcr_->Job, "Save.2026-12-21_20.00.00_01", sizeof(jcr_->Job));
    jcr_->JobType = JOBTYPE_BACKUP;
    jcr_->dir_bsock = init_bsock(jcr_, sv[0], "Director", "local", 0, nullptr, 0);
    director_ = init_bsock(nullptr, sv[1], "Storage daemon", "local", 0, nullptr, 0);
    dcr_.jcr = jcr_;
    dcr_.VolCatInfo.VolCatJobs = 777;  // must survive a refused answer
    init_reservations_lock();
  }
  void TearDown() override {
    bnet_close(jcr_->dir_bsock);
    // The pointer is cleared before the job record is freed, so that no reference to the closed
    // session remains in it.
    jcr_->dir_bsock = nullptr;
    b_free_jcr(jcr_);
    bnet_close(director_);
    term_reservations_lock();
  }
  // Everything the daemon sent so far, one entry per message.
  std::vector<std::string> sent(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(recv_text(director_));
    return out;
  }
  STORED_JCR* jcr_ = nullptr;
  BSOCK* director_ = nullptr;
  DCR dcr_{};
};

// Each case queues one answer, makes the request and then reads what was sent. The request has the
// same text in every case, since only the answer varies.
TEST_F(AskDirTest, VolumeInfoAnswersAreRangeCheckedBeforeTheyLand) {
  struct Case {
    std::string answer;
    bool ok;
  };
  std::string s(kGood);
  // Edits a copy of the good answer, so each case differs from it in one field. The `from` text
  // must occur in the answer: otherwise find() gives npos and replace() throws. Only the first
  // match changes.
  auto replace = [&s](const std::string& from, const std::string& to) {
    std::string t = s;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The numeric cases sit just past a limit: 4294967296 is one more than the largest unsigned
  // 32-bit value, and -2147483649 is one less than the smallest signed one.
  const std::vector<Case> cases = {
      {s, true},
      {replace(" MediaId=18", ""), false},                       // 21 fields
      {replace("VolJobs=3", "VolJobs=4294967296"), false},       // beyond 32 bits
      {replace("Slot=2", "Slot=-2147483649"), false},
      {replace("VolStatus=Append", "VolStatus=ABCDEFGHIJKLMNOPQRST"), false},  // 20 characters
      {replace("VolFiles=4", "VolFiles=-4"), false},
      {"1998 Volume \"My\x01" "Vol\" catalog status is Full, but should be Append, Purged or Recycle.\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Name and catalog data are set afresh for each case, because the accepted answer overwrites
    // them. Without this, the 3 jobs of the good answer would remain and the check for 777 in the
    // refused cases would fail.
    bstrncpy(dcr_.VolumeName, "My Vol", sizeof(dcr_.VolumeName));
    dcr_.VolCatInfo = VOL_CATALOG_INFO{};
    dcr_.VolCatInfo.VolCatJobs = 777;
    send_text(director_, c.answer);
    EXPECT_EQ(dir_get_volume_info(&dcr_, VOL_INFO_FOR_WRITE), c.ok);
    EXPECT_EQ(recv_text(director_),
              "CatReq Job=Save.2026-12-21_20.00.00_01 GetVolInfo VolName=My\x01Vol write=1\n");
    if (c.ok) {
      const VOL_CATALOG_INFO& v = dcr_.VolCatInfo;
      EXPECT_STREQ(dcr_.VolumeName, "My Vol");
      EXPECT_STREQ(v.VolCatName, "My Vol");
      EXPECT_EQ(v.VolCatJobs, 3u);
      EXPECT_EQ(v.VolCatBytes, 6000000000ull);
      EXPECT_EQ(v.VolCatMaxBytes, 10000000000ull);
      EXPECT_STREQ(v.VolCatStatus, "Append");
      EXPECT_EQ(v.Slot, 2);
      // InChanger=5 in the answer: a value other than 1 also counts as true.
      EXPECT_TRUE(v.InChanger);
      EXPECT_EQ(v.EndBlock, 17u);
      EXPECT_EQ(v.MediaId, 18u);
    } else {
      // The marker 777 is still there, so a refused answer must not be stored even in part. In the
      // MediaId case the fields before the absent one, VolJobs=3 among them, are valid and still
      // must not land.
      EXPECT_EQ(dcr_.VolCatInfo.VolCatJobs, 777u);
      EXPECT_EQ(std::string(jcr_->errmsg).rfind("Error getting Volume info: ", 0), 0u)
          << jcr_->errmsg;
    }
  }
}


TEST_F(AskDirTest, SystemJobsAndUnchangedVolumesSendNothing) {
  DEVICE dev;
  dcr_.dev = &dev;
  bstrncpy(dev.VolCatInfo.VolCatName, "Vol 1", sizeof(dev.VolCatInfo.VolCatName));
  dev.VolCatInfo.VolCatReads = 42;

  // A system job has no Director session: its updates succeed unsent.
  jcr_->JobType = JOBTYPE_SYSTEM;
  BSOCK* session = jcr_->dir_bsock;
  // Tried with a live session and with none. With the live one, a message sent by mistake would
  // stay in the socket and turn up at the first recv_text below.
  for (BSOCK* dir : {session, (BSOCK*)nullptr}) {
    jcr_->dir_bsock = dir;
    dcr_.WroteVol = true;
    EXPECT_TRUE(dir_update_volume_info(&dcr_, false));
    EXPECT_TRUE(dir_create_jobmedia_record(&dcr_));
  }
  jcr_->dir_bsock = session;
  // The loop left WroteVol set. It is cleared so that the backup job has no written range to
  // report.
  dcr_.WroteVol = false;
  jcr_->JobType = JOBTYPE_BACKUP;
  EXPECT_TRUE(dir_create_jobmedia_record(&dcr_));  // nothing written yet

  // This answer also fills the device's catalog data, including MediaId 18, which the JobMedia
  // steps below rely on.
  send_text(director_, kGood);
  EXPECT_TRUE(dir_update_volume_info(&dcr_, true));
  std::string update = recv_text(director_);  // the first message on the wire
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, so
  // the 1 of the volume name would become part of it.
  EXPECT_EQ(update.rfind("CatReq Job=Save.2026-12-21_20.00.00_01 UpdateMedia VolName=Vol\x01" "1 ", 0),
            0u)
      << update;
  EXPECT_NE(update.find(" VolStatus=Append Slot=0 relabel=1 "), std::string::npos) << update;
  EXPECT_EQ(dev.VolCatInfo.VolCatJobs, 3u);
  EXPECT_EQ(dev.VolCatInfo.VolCatReads, 42u);  // kept: the answer does not carry it

  // The range names the volume the device held when it started, even once
  // the device holds another volume.
  set_start_position(&dcr_);
  // Changing the id from 18 to 19 after the start position was taken shows which one is used: the
  // request below must still carry MediaId=18.
  dev.VolCatInfo.MediaId = 19;
  dcr_.WroteVol = true;
  dcr_.first_file_index = 1;
  dcr_.last_file_index = 9;
  send_text(director_, "1000 OK CreateJobMedia\n");
  EXPECT_TRUE(dir_create_jobmedia_record(&dcr_));
  EXPECT_EQ(recv_text(director_),
            "CatReq Job=Save.2026-12-21_20.00.00_01 CreateJobMedia  FirstIndex=1 LastIndex=9 "
            "StartFile=0 EndFile=0  StartBlock=0 EndBlock=0 Copy=0 Strip=0 MediaId=18\n");
  // No answer is queued here, so a request sent anyway would leave the call waiting. WroteVol has
  // to be set again before the next record goes out.
  EXPECT_TRUE(dir_create_jobmedia_record(&dcr_));  // nothing new: nothing sent
  dcr_.WroteVol = true;
  send_text(director_, "1992 Create JobMedia record failed\n");
  EXPECT_FALSE(dir_create_jobmedia_record(&dcr_));
  // Takes the refused request off the socket, so that the next message read is the attribute
  // record.
  recv_text(director_);

  // The attribute record: text, five binary header fields, the data.
  DEV_RECORD rec;
  rec.VolSessionId = 1;
  rec.VolSessionTime = 2;
  rec.FileIndex = 3;
  rec.Stream = 1;
  // The data hold a zero byte in the middle, and sizeof counts the final one too: 15 + 1 + 5 + 1 =
  // 22 bytes. Code that treated them as a C string would stop after 15.
  char data[] = "1 3 /etc/passwd\0attrs";
  rec.data = get_pool_memory(PM_MESSAGE);
  memcpy(rec.data, data, sizeof(data));
  rec.data_len = sizeof(data);
  // No answer is queued for this message either: the call must return without waiting for the
  // Director.
  EXPECT_TRUE(dir_update_file_attributes(&dcr_, &rec));
  std::string msg = recv_text(director_);
  std::string head = "UpdCat Job=Save.2026-12-21_20.00.00_01 FileAttributes ";
  ASSERT_EQ(msg.size(), head.size() + 20 + sizeof(data));
  EXPECT_EQ(msg.substr(0, head.size()), head);
  // Each unserial call moves p on by 4 bytes, so the reads must follow the order of the fields.
  // After five of them p stands at the data.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(msg.data() + head.size());
  EXPECT_EQ(unserial_uint32(&p), 1u);
  EXPECT_EQ(unserial_uint32(&p), 2u);
  EXPECT_EQ(unserial_int32(&p), 3);
  EXPECT_EQ(unserial_int32(&p), 1);
  EXPECT_EQ(unserial_uint32(&p), sizeof(data));
  EXPECT_EQ(memcmp(p, data, sizeof(data)), 0);
  free_pool_memory(rec.data);
  rec.data = nullptr;
}

TEST_F(AskDirTest, OperatorWaitsEndOnCancelAndTellTheDirectorTheWaitState) {
  DEVICE dev;
  // The device is built by hand, so the test supplies the name and message buffers and the mutex
  // itself, and releases them at the end.
  dev.print_name = get_pool_memory(PM_NAME);
  dev.errmsg = get_pool_memory(PM_EMSG);
  pm_strcpy(dev.print_name, "\"FileStorage\" (/tmp/v)");
  pthread_mutex_init(&dev.mutex, nullptr);
  dcr_.dev = &dev;
  bstrncpy(dcr_.pool_name, "Default", sizeof(dcr_.pool_name));
  bstrncpy(dcr_.media_type, "File", sizeof(dcr_.media_type));

  // The job is canceled before either request is made, so both must return false at once instead
  // of waiting for an operator.
  set_jcr_job_status(jcr_, JOBSTAT_CANCELED);
  EXPECT_FALSE(dir_ask_sysop_to_create_appendable_volume(&dcr_));
  // The print name already contains quotes and this message adds its own pair, hence the doubled
  // quote. The mount message below adds none.
  EXPECT_STREQ(dev.errmsg,
               "Job Save.2026-12-21_20.00.00_01 canceled while waiting for mount on Storage "
               "Device \"\"FileStorage\" (/tmp/v)\".\n");
  bstrncpy(dcr_.VolumeName, "Vol1", sizeof(dcr_.VolumeName));
  EXPECT_FALSE(dir_ask_sysop_to_mount_volume(&dcr_));
  EXPECT_STREQ(dev.errmsg,
               "Job Save.2026-12-21_20.00.00_01 canceled while waiting for mount on Storage "
               "Device \"FileStorage\" (/tmp/v).\n");
  pthread_mutex_destroy(&dev.mutex);
  free_pool_memory(dev.print_name);
  free_pool_memory(dev.errmsg);
  dev.print_name = dev.errmsg = nullptr;
}

}  // namespace
