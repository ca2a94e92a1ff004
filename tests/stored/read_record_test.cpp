// The record reading loop over a file volume holding two interleaved job
// sessions whose records are split across blocks: what reaches the record
// callback without and with bootstraps, and where the loop stops.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/jcr.h"
#include "stored/bsr.h"
#include "stored/label.h"
#include "stored/read_record.h"
#include "stored/sd_jcr.h"
#include "tests/stored/devuse_fixture.h"
#include "tests/stored/sd_fixture.h"

namespace {

constexpr uint32_t kTime = 1766347200u;
constexpr int kFiles = 4;
constexpr uint32_t kDataLen = 100000;  // more than a block: every data record is split

// What the callback saw.
struct Seen {
  std::vector<std::string> labels;                  // "SOS 1/1" = label, session id, match result
  std::map<uint32_t, std::vector<int32_t>> files;   // session -> FileIndex of each complete data record
  int bad_data = 0;                                 // data records whose bytes differ from what was written
  int eot = 0;
  int mounts = 0;
  uint32_t rewrite_session = 0;                     // non-zero: the callback gives records this session id
};
Seen* seen = nullptr;

uint32_t pattern_of(uint32_t session, int32_t fi) { return session * 1000 + (uint32_t)fi; }

bool record_cb(DCR*, DEV_RECORD* rec) {
  if (rec->FileIndex == EOT_LABEL) {
    seen->eot++;
  } else if (rec->FileIndex < 0) {
    const char* names[] = {"", "PRE", "VOL", "EOM", "SOS", "EOS"};
    seen->labels.push_back(std::string(names[-rec->FileIndex]) + " " + std::to_string(rec->VolSessionId) + "/" +
                           std::to_string(rec->match_result));
  } else if (rec->Stream == STREAM_FILE_DATA) {
    seen->files[rec->VolSessionId].push_back(rec->FileIndex);
    std::vector<char> want(kDataLen);
    fill_pattern(want.data(), kDataLen, pattern_of(rec->VolSessionId, rec->FileIndex));
    if (rec->data_len != kDataLen || memcmp(want.data(), rec->data, kDataLen) != 0) seen->bad_data++;
  }
  if (seen->rewrite_session && rec->FileIndex > 0) rec->VolSessionId = seen->rewrite_session;
  return true;
}

bool mount_cb(DCR*) {
  seen->mounts++;
  return false;
}

// Mounts a "volume" that holds no valid block.
bool mount_junk(DCR* dcr) {
  seen->mounts++;
  dcr->dev->close();
  bstrncpy(dcr->VolumeName, "Junk", sizeof(dcr->VolumeName));
  return dcr->dev->open(dcr, OPEN_READ_ONLY) >= 0;
}

class ReadRecords : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    hooks.install();
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    sjcr_ = new_jcr<STORED_JCR>(nullptr);
    pm_strcpy(sjcr_->client_name, "client-fd");
    dcr = make_dcr(dev, sjcr_);
    bstrncpy(dcr->pool_name, "Default", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    write_volume();
    seen = &seen_;
  }
  void TearDown() override {
    free_bsr(sjcr_->bsr);
    sjcr_->bsr = nullptr;
    destroy_dcr(dcr);
    dev->term();
    b_free_jcr(sjcr_);
    reset_dev_callbacks();
    seen = nullptr;
  }

  // Sessions 1 (JobId 7) and 2 (JobId 8), written record by record in turn,
  // each into a block of its own, so that their blocks interleave and every
  // data record continues in a later block of its session.
  void write_volume() {
    ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "Vol1", "Default", false, false)) << dev->errmsg;
    dev->set_state(ST_APPEND);
    DEV_BLOCK* own = dcr->block;
    DEV_BLOCK* blocks[2] = {new_block(dev), new_block(dev)};
    auto put = [&](int s, DEV_RECORD* rec) {
      dcr->block = blocks[s];
      while (!write_record_to_block(dcr->block, rec)) ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
    };
    auto label = [&](int s, int type) {
      sjcr_->VolSessionId = (uint32_t)s + 1;
      sjcr_->VolSessionTime = kTime;
      sjcr_->JobId = 7 + (uint32_t)s;
      snprintf(sjcr_->Job, sizeof(sjcr_->Job), "Save.%u", sjcr_->JobId);
      DEV_RECORD* rec = new_record();
      create_session_label(dcr, rec, type);
      put(s, rec);
      free_record(rec);
    };
    label(0, SOS_LABEL);
    label(1, SOS_LABEL);
    for (int32_t fi = 1; fi <= kFiles; fi++) {
      for (int s = 0; s < 2; s++) {
        const uint32_t session = (uint32_t)s + 1;
        DEV_RECORD* attr = pattern_record(fi, STREAM_UATTR, 40);
        DEV_RECORD* data = new_record();
        data->data = check_pool_memory_size(data->data, kDataLen + 1);
        fill_pattern(data->data, kDataLen, pattern_of(session, fi));
        data->data_len = kDataLen;
        data->FileIndex = fi;
        data->Stream = STREAM_FILE_DATA;
        DEV_RECORD* digest = pattern_record(fi, STREAM_MD5_DIGEST, 16);
        for (DEV_RECORD* r : {attr, data, digest}) {
          r->VolSessionId = session;
          r->VolSessionTime = kTime;
          put(s, r);
          free_record(r);
        }
      }
    }
    for (int s = 0; s < 2; s++) {
      label(s, EOS_LABEL);
      dcr->block = blocks[s];
      ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
    }
    dcr->block = own;
    free_block(blocks[0]);
    free_block(blocks[1]);
    dev->close();
  }

  bool read(const char* bootstrap) {
    if (bootstrap) {
      std::string path = dir.file("read.bsr");
      std::ofstream(path, std::ios::trunc) << bootstrap;
      sjcr_->bsr = parse_bsr(sjcr_, path.c_str());
      EXPECT_NE(nullptr, sjcr_->bsr);
    }
    bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
    EXPECT_GE(dev->open(dcr, OPEN_READ_ONLY), 0) << dev->errmsg;
    EXPECT_EQ(VOL_OK, read_dev_volume_label(dcr));
    bool ok = read_records(dcr, record_cb, mount_cb);
    dev->close();
    return ok;
  }

  static std::vector<int32_t> all_files() {
    std::vector<int32_t> v;
    for (int32_t fi = 1; fi <= kFiles; fi++) v.push_back(fi);
    return v;
  }

  STORED_JCR* sjcr_ = nullptr;
  Seen seen_;
};

TEST_F(ReadRecords, WithoutBootstrapEveryRecordArrivesWholeAndLabelsCarryNoMatch) {
  EXPECT_TRUE(read(nullptr));
  EXPECT_EQ(0, seen_.bad_data);
  EXPECT_EQ(all_files(), seen_.files[1]);
  EXPECT_EQ(all_files(), seen_.files[2]);
  EXPECT_EQ((std::vector<std::string>{"PRE 0/0", "SOS 1/0", "SOS 2/0", "EOS 1/0", "EOS 2/0"}), seen_.labels);
  EXPECT_EQ(1, seen_.mounts);
  EXPECT_EQ(1, seen_.eot);
}

TEST_F(ReadRecords, BootstrapsChooseOneSession) {
  struct Case {
    const char* name;
    const char* bsr;
    uint32_t session;
    std::vector<int32_t> files;
    bool to_the_end;  // read to the end of the volume (no -1 before)
  } cases[] = {
      {"session id and time", "Volume=Vol1\nVolSessionId=2\nVolSessionTime=1766347200\n", 2, all_files(), true},
      {"file indexes of a session", "Volume=Vol1\nVolSessionId=1\nVolSessionTime=1766347200\nFileIndex=2-3\n", 1,
       {2, 3}, false},
      // A hand-written bootstrap without session lists: the other session's
      // records come first on the volume and must not pass its ranges.
      {"JobId without sessions", "Volume=Vol1\nJobId=8\nFileIndex=1-2\n", 2, {1, 2}, false},
      {"client and job", "Volume=Vol1\nJob=Save.7\nClient=client-*\n", 1, all_files(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen{};
    free_bsr(sjcr_->bsr);
    sjcr_->bsr = nullptr;
    EXPECT_TRUE(read(c.bsr));
    EXPECT_EQ(0, seen_.bad_data);
    EXPECT_EQ(1u, seen_.files.size());
    EXPECT_EQ(c.files, seen_.files[c.session]);
    EXPECT_EQ(c.to_the_end ? 1 : 0, seen_.mounts);
    EXPECT_EQ(c.to_the_end ? 1 : 0, seen_.eot);
  }
}

TEST_F(ReadRecords, LabelsOfUnwantedSessionsCarryTheBlockTest) {
  EXPECT_TRUE(read("Volume=Vol1\nVolSessionId=2\nVolSessionTime=1766347200\n"));
  EXPECT_EQ((std::vector<std::string>{"PRE 0/0", "SOS 1/0", "SOS 2/1", "EOS 1/0", "EOS 2/1"}), seen_.labels);
}

// A copy gives every record the session of the copying job: the loop still
// finds each source session by its own id and gathers its split records.
TEST_F(ReadRecords, CallbackChangingTheSessionKeepsSplitRecordsWhole) {
  seen_.rewrite_session = 99;
  EXPECT_TRUE(read(nullptr));
  EXPECT_EQ(0, seen_.bad_data);
  EXPECT_EQ(all_files(), seen_.files[1]);
  EXPECT_EQ(all_files(), seen_.files[2]);
  EXPECT_EQ(0u, seen_.files.count(99));
}

// A mounted volume whose first block cannot be read ends the loop in
// failure; no stale record reaches the callback.
TEST_F(ReadRecords, AVolumeWhoseFirstBlockCannotBeReadFailsTheRead) {
  std::ofstream(dir.file("Junk")) << std::string(70000, 'x');
  JobMessages messages;
  messages.attach(sjcr_);
  bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0) << dev->errmsg;
  ASSERT_EQ(VOL_OK, read_dev_volume_label(dcr));
  EXPECT_FALSE(read_records(dcr, record_cb, mount_junk));
  dev->close();
  EXPECT_EQ(1, seen_.mounts);
  EXPECT_EQ(0, seen_.eot);
  EXPECT_EQ(5u, seen_.labels.size());  // those of Vol1 only
  EXPECT_EQ(1u, messages.containing("Cannot read the label block of Volume \"Junk\"").size())
      << testing::PrintToString(messages.all());
}

TEST(ReadRecordTexts, StateNames) {
  DEV_RECORD rec{};
  char buf[200];
  EXPECT_STREQ("", rec_state_to_str(&rec, buf, sizeof(buf)));
  rec.state = REC_PARTIAL | REC_EMPTY | REC_FROM_TAPE;
  EXPECT_STREQ("partial,empty", rec_state_to_str(&rec, buf, sizeof(buf)));
  rec.state = REC_NOHDR | REC_PARTIAL | REC_EMPTY | REC_NOMATCH | REC_CONT;
  EXPECT_STREQ("Nohdr,partial,empty,Nomatch,cont", rec_state_to_str(&rec, buf, sizeof(buf)));
}

}  // namespace
