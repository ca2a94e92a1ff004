// Volume and session labels: round trips, label checks and their results,
// and malformed label bodies.
#include <gtest/gtest.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/serial.h"
#include "stored/label.h"
#include "tests/stored/sd_fixture.h"
#include "tests/stored/vtape.h"

namespace {

// Exercises writing, checking and parsing of volume and session labels, mostly on a file device in
// a temporary folder. The helpers either label Vol1 as the label command would or write a
// hand-made first block, then reopen the volume and run the label check against a wanted name.
// Parser tests skip the device and pass record bodies straight to the unser functions. The global
// proceed_on_errors changes results, so it is put back to false around each test of the fixture.
// The tape test at the end builds its own simulated drive instead.
class Labels : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    hooks.install();
    proceed_on_errors = false;
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    jcr = make_jcr(42);
    dcr = make_dcr(dev, jcr);
    bstrncpy(dcr->pool_name, "Default", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
  }
  // The dcr was made from both the device and the job, so it is destroyed before either of them.
  void TearDown() override {
    destroy_dcr(dcr);
    dev->term();
    destroy_jcr(jcr);
    reset_dev_callbacks();
    proceed_on_errors = false;
  }
  // Labels volume `name` with the label command's PRE_LABEL.
  void label(const char* name) {
    ASSERT_TRUE(write_new_volume_label_to_dev(dcr, name, "Default", false, false)) << dev->errmsg;
    // Closing here makes the next check open the volume afresh.
    dev->close();
  }
  // Returns -1 when the open fails, otherwise the result of read_dev_volume_label. Opening and
  // checking use the same VolumeName field, so the field must hold Vol1 for the open and `wanted`
  // for the check.
  int check(const char* wanted, int mode = OPEN_READ_ONLY) {
    dev->close();
    bstrncpy(dcr->VolumeName, wanted, sizeof(dcr->VolumeName));
    // The file to open is the one labelled; the name checked is `wanted`.
    bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
    if (dev->open(dcr, mode) < 0) return -1;
    bstrncpy(dcr->VolumeName, wanted, sizeof(dcr->VolumeName));
    return read_dev_volume_label(dcr);
  }
  // Writes a first block holding one record with these header values.
  void write_first_record(int32_t fi, int32_t stream, const std::vector<uint8_t>& body) {
    bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
    ASSERT_GE(dev->open(dcr, CREATE_READ_WRITE), 0);
    // No volume label has been written or read on this path, so the append state is set by hand
    // before the block is written.
    dev->set_state(ST_APPEND);
    DEV_RECORD* rec = new_record();
    // One byte more than the body, so that an empty body still asks for a buffer of non-zero size.
    rec->data = check_pool_memory_size(rec->data, (int32_t)body.size() + 1);
    if (!body.empty()) memcpy(rec->data, body.data(), body.size());
    rec->data_len = (uint32_t)body.size();
    rec->FileIndex = fi;
    rec->Stream = stream;
    empty_block(dcr->block);
    ASSERT_TRUE(write_record_to_block(dcr->block, rec));
    ASSERT_TRUE(write_block_to_dev(dcr));
    free_record(rec);
    dev->close();
  }
  // The body of a label of version `ver` as create_volume_label_record makes it.
  std::vector<uint8_t> label_body(uint32_t ver) {
    create_volume_label(dev, "Vol1", "Default", false);
    // The version is changed between filling in the label and serialising it, so a body can carry
    // a version such as 8 or 12 that the current code does not write itself.
    dev->vol_label.VerNum = ver;
    DEV_RECORD* rec = new_record();
    create_volume_label_record(dcr, rec);
    std::vector<uint8_t> body(rec->data, rec->data + rec->data_len);
    free_record(rec);
    // Building the body used the device's own label as scratch space. It is blanked again, and
    // ST_LABEL cleared, so that a later check cannot pass on what was left there.
    dev->vol_label = Volume_Label{};
    dev->clear_state(ST_LABEL);
    return body;
  }

};

}  // namespace

// Follows a volume from the label command to its first job: the label is stored as PRE_LABEL, and
// the rewrite turns it into VOL_LABEL.
TEST_F(Labels, LabelCommandThenFirstJob) {
  label("Vol1");
  ASSERT_EQ(check("Vol1"), VOL_OK) << jcr->errmsg;
  EXPECT_EQ(dev->vol_label.LabelType, PRE_LABEL);
  EXPECT_STREQ(dev->vol_label.VolumeName, "Vol1");
  EXPECT_STREQ(dev->vol_label.PoolName, "Default");
  EXPECT_STREQ(dev->vol_label.MediaType, "File");
  EXPECT_STREQ(dev->vol_label.Id, WyvornId);
  EXPECT_EQ(dev->vol_label.VerNum, 11u);
  EXPECT_NE(dev->vol_label.label_btime, 0);
  // The label block's number is 0.
  ASSERT_TRUE(dev->rewind(dcr));
  ASSERT_TRUE(read_block_from_dev(dcr, false));
  EXPECT_EQ(dcr->block->block_number, 0u);

  // The first job rewrites the label it has just read.
  ASSERT_EQ(check("Vol1"), VOL_OK);
  // The rewrite also updates the catalog data: the status becomes Append, the mount count goes
  // from nothing to 1, and the update hook has been called once in the whole test.
  ASSERT_TRUE(rewrite_volume_label(dcr, false)) << dev->errmsg;
  EXPECT_STREQ(dev->VolCatInfo.VolCatStatus, "Append");
  EXPECT_EQ(hooks.update_volume_info, 1);
  EXPECT_EQ(dev->VolCatInfo.VolCatMounts, 1u);
  // check closes and reopens the device, so the new type is looked for on the volume and not just
  // in the state the rewrite left behind.
  ASSERT_EQ(check("Vol1"), VOL_OK);
  EXPECT_EQ(dev->vol_label.LabelType, VOL_LABEL);
}

TEST_F(Labels, WantedNames) {
  label("Vol1");
  // An empty name and any name starting with '*' accept whichever volume is mounted, so
  // "*anything" matches Vol1. Another plain name must match exactly, and Vol2 gives
  // VOL_NAME_ERROR.
  struct Case {
    const char* wanted;
    int result;
  } cases[] = {{"Vol1", VOL_OK}, {"", VOL_OK}, {"*", VOL_OK}, {"*anything", VOL_OK}, {"Vol2", VOL_NAME_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    // Emptied for each case, so that the count of one below belongs to this check alone.
    hooks.new_volumes.clear();
    EXPECT_EQ(check(c.wanted), c.result) << jcr->errmsg;
    // The volume found is entered as in use even when it is not the one wanted.
    ASSERT_EQ(hooks.new_volumes.size(), 1u);
    EXPECT_EQ(hooks.new_volumes[0], "Vol1");
  }
  // Vol2 is the last case and the only mismatch, so its text is still in errmsg and label_errors
  // stands at 1.
  EXPECT_NE(strstr(jcr->errmsg, "Wrong Volume mounted on device \"FileStorage\""), nullptr) << jcr->errmsg;
  EXPECT_NE(strstr(jcr->errmsg, "Wanted Vol2 have Vol1"), nullptr);
  EXPECT_EQ(jcr->label_errors, 1);
}

// Versions 9 to 11 are readable; 8 is too old and 12 too new. Both label types are accepted among
// the readable versions.
TEST_F(Labels, VersionsAndTypes) {
  struct Case {
    uint32_t ver;
    int32_t type;
    int result;
  } cases[] = {
      {8, PRE_LABEL, VOL_VERSION_ERROR}, {9, PRE_LABEL, VOL_OK},         {10, VOL_LABEL, VOL_OK},
      {11, VOL_LABEL, VOL_OK},           {12, VOL_LABEL, VOL_VERSION_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    // The label type travels as the record's FileIndex, and the body holds the version under test.
    write_first_record(c.type, 0, label_body(c.ver));
    EXPECT_EQ(check("Vol1"), c.result) << jcr->errmsg;
    if (c.result == VOL_OK) {
      EXPECT_STREQ(dev->vol_label.PoolName, "Default");
    }
    // Removes the volume by name so that the next case does not find this case's label.
    unlink(dir.file("Vol1").c_str());
  }
}

TEST_F(Labels, DataInsteadOfALabel) {
  // Labels have negative file indexes, so 5 marks this as file data. The 40 bytes of 'x' cannot be
  // parsed as a label either, which is why both messages are expected.
  write_first_record(5, STREAM_FILE_DATA, std::vector<uint8_t>(40, 'x'));
  EXPECT_EQ(check("Vol1"), VOL_UNLABELED);
  EXPECT_NE(strstr(jcr->errmsg, "Expecting Volume Label, got FI=5 Stream=DATA len=40"), nullptr) << jcr->errmsg;
  EXPECT_NE(strstr(jcr->errmsg, "Could not unserialize Volume label"), nullptr);

  // -p lets a reader go on ...
  proceed_on_errors = true;
  EXPECT_EQ(check("Vol1", OPEN_READ_ONLY), VOL_OK);
  // ... but never makes the volume one to append to.
  dev->clear_state(ST_LABEL);
  EXPECT_EQ(check("Vol1", OPEN_READ_WRITE), VOL_UNLABELED);
  // ST_LABEL was cleared before the second check, so a labeled state here would have come from
  // that refused check.
  EXPECT_FALSE(dev->is_labeled());
}

// Opening with CREATE_READ_WRITE and closing at once leaves a volume without a single block, so
// the check has no record to look at.
TEST_F(Labels, EmptyVolumeIsUnlabeled) {
  bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
  ASSERT_GE(dev->open(dcr, CREATE_READ_WRITE), 0);
  dev->close();
  EXPECT_EQ(check("Vol1"), VOL_UNLABELED);
  EXPECT_NE(strstr(jcr->errmsg, "is not a Wyvorn labeled Volume"), nullptr) << jcr->errmsg;
}

// Every truncation of a well-formed body, and strings that do not end in
// their field, are refused without reading past the record.
TEST_F(Labels, MalformedBodies) {
  std::vector<uint8_t> good = label_body(11);
  DEV_RECORD* rec = new_record();
  rec->FileIndex = PRE_LABEL;
  // Runs the volume label parser on `body`. The record's pool buffer is swapped out only for the
  // call and put back afterwards, because free_record must get the pool buffer and not the
  // vector's memory.
  auto try_body = [&](const std::vector<uint8_t>& body) {
    // An exact-size heap copy, so a read past the end is caught.
    rec->data_len = (uint32_t)body.size();
    std::vector<char> exact(body.begin(), body.end());
    POOLMEM* saved = rec->data;
    rec->data = exact.data();
    bool ok = unser_volume_label(dev, rec);
    rec->data = saved;
    return ok;
  };
  EXPECT_TRUE(try_body(good));
  // Covers each length from 0 to one byte short of the full body, which was accepted just above.
  for (size_t n = 0; n < good.size(); n++) EXPECT_FALSE(try_body(std::vector<uint8_t>(good.begin(), good.begin() + n))) << n;

  // Id without its terminator inside 32 bytes.
  std::vector<uint8_t> long_id(good);
  // The first string is now 40 'A's followed by WyvornId, so no zero byte turns up within the 32
  // bytes of the Id field.
  long_id.insert(long_id.begin(), 40, 'A');
  EXPECT_FALSE(try_body(long_id));
  EXPECT_NE(strstr(dev->errmsg, "longer than its field"), nullptr) << dev->errmsg;

  // A volume name of 128 characters does not fit its field of 128 bytes.
  std::vector<uint8_t> body;
  auto put_str = [&](const std::string& s) { body.insert(body.end(), s.begin(), s.end()); body.push_back(0); };
  // Appends the number with its high byte first: 11 becomes 0, 0, 0, 11.
  auto put_u32 = [&](uint32_t v) { for (int i = 3; i >= 0; i--) body.push_back((uint8_t)(v >> (8 * i))); };
  put_str(WyvornId);
  put_u32(11);
  body.insert(body.end(), 32, 0);  // two btimes, two floats
  // With its terminator the name takes 129 bytes, one more than the field holds.
  put_str(std::string(128, 'V'));
  // The strings after the name are present and short, so the body is refused for the long name and
  // not for ending early.
  for (int i = 0; i < 8; i++) put_str("x");
  EXPECT_FALSE(try_body(body));

  // Longer than a label body may be.
  std::vector<uint8_t> huge(good);
  // The start is still the good body and only zeros follow, so the length, one over the limit, is
  // the only thing wrong.
  huge.resize(MAX_LABEL_BODY + 1, 0);
  EXPECT_FALSE(try_body(huge));
  free_record(rec);

  // Session labels too.
  Session_Label sl;
  DEV_RECORD* srec = new_record();
  // An end-of-session label also carries the job totals, so cutting it short tests those fields as
  // well.
  create_session_label(dcr, srec, EOS_LABEL);
  std::vector<uint8_t> sgood(srec->data, srec->data + srec->data_len);
  for (size_t n = 0; n < sgood.size(); n++) {
    std::vector<char> exact(sgood.begin(), sgood.begin() + n);
    POOLMEM* saved = srec->data;
    srec->data = exact.data();
    srec->data_len = (uint32_t)n;
    EXPECT_FALSE(unser_session_label(&sl, srec)) << n;
    srec->data = saved;
  }
  free_record(srec);
}

// Writes a start and an end label into the same block, then reads that block back and compares the
// parsed fields.
TEST_F(Labels, SessionLabelsRoundTrip) {
  bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
  ASSERT_GE(dev->open(dcr, CREATE_READ_WRITE), 0);
  dev->set_state(ST_APPEND);
  jcr->JobFiles = 12;
  // Larger than 32 bits can hold (the limit is 4294967295), so losing the high half would show.
  jcr->JobBytes = 123456789012ull;
  ASSERT_TRUE(write_session_label(dcr, SOS_LABEL));
  ASSERT_TRUE(write_session_label(dcr, EOS_LABEL));
  ASSERT_TRUE(write_block_to_dev(dcr));
  ASSERT_TRUE(dev->rewind(dcr));
  ASSERT_TRUE(read_block_from_dev(dcr, false));
  DEV_RECORD* rec = new_record();
  for (int label : {SOS_LABEL, EOS_LABEL}) {
    ASSERT_TRUE(read_record_from_block(dcr, dcr->block, rec));
    EXPECT_EQ(rec->FileIndex, label);
    EXPECT_EQ(rec->Stream, 42);  // written as -JobId behind a continuation header
    EXPECT_TRUE(rec->state & REC_CONT);
    Session_Label sl;
    ASSERT_TRUE(unser_session_label(&sl, rec));
    EXPECT_EQ(sl.JobId, 42u);
    EXPECT_EQ(sl.VerNum, 11u);
    EXPECT_STREQ(sl.PoolName, "Default");
    EXPECT_STREQ(sl.JobName, "Backup");
    EXPECT_STREQ(sl.ClientName, "client-fd");
    EXPECT_STREQ(sl.Job, jcr->Job);
    EXPECT_STREQ(sl.FileSetName, "Full Set");
    EXPECT_STREQ(sl.FileSetMD5, "c29tZSBkaWdlc3Q");
    EXPECT_EQ(sl.JobType, (uint32_t)'B');
    // The totals are compared for the end label only, as they belong to a finished session.
    if (label == EOS_LABEL) {
      EXPECT_EQ(sl.JobFiles, 12u);
      EXPECT_EQ(sl.JobBytes, 123456789012ull);
    }
  }
  free_record(rec);
}

TEST_F(Labels, OldEndOfSessionLabel) {
  // A version 10 end-of-session body: no digest, no status.
  std::vector<uint8_t> body;
  auto put_str = [&](const char* s) { body.insert(body.end(), s, s + strlen(s) + 1); };
  auto put_u32 = [&](uint32_t v) { for (int i = 3; i >= 0; i--) body.push_back((uint8_t)(v >> (8 * i))); };
  put_str(WyvornId);
  // The version decides which fields the parser expects. With 10 it must not look for the digest
  // or the status.
  put_u32(10);
  put_u32(9);
  body.insert(body.end(), 16, 0);  // write_date, write_time
  for (const char* s : {"Pool", "Backup", "Job", "Client", "Job.1", "Set"}) put_str(s);
  put_u32('B');
  put_u32('F');
  for (int i = 0; i < 2; i++) put_u32(0);
  body.insert(body.end(), 4, 0);  // JobBytes high half
  for (int i = 0; i < 5; i++) put_u32(i);
  DEV_RECORD* rec = new_record();
  rec->data = check_pool_memory_size(rec->data, (int32_t)body.size());
  memcpy(rec->data, body.data(), body.size());
  rec->data_len = (uint32_t)body.size();
  rec->FileIndex = EOS_LABEL;
  Session_Label sl;
  ASSERT_TRUE(unser_session_label(&sl, rec));
  // The body holds no status, so the parser itself must supply 'T'.
  EXPECT_EQ(sl.JobStatus, (uint32_t)'T');
  EXPECT_STREQ(sl.FileSetMD5, "");
  EXPECT_STREQ(sl.FileSetName, "Set");
  free_record(rec);
}

// After a failed rewind the tape's position is unknown, and a label written there could destroy
// data. Labelling must therefore fail and leave the tape empty, even when proceed_on_errors is
// set.
TEST(TapeLabels, NoLabelAfterAFailedRewind) {
  TempDir dir;
  RecordingHooks hooks;
  hooks.install();
  vtape::reset();
  vtape::install();
  std::string tape = dir.file("tape0");
  TestDevRes res("Drive-0", tape, DEV_TYPE_TAPE, TAPE_DEFAULT_CAPS);
  res.res.max_rewind_wait = 0;
  DEVICE* dev = init_dev(nullptr, &res.res);
  ASSERT_NE(dev, nullptr);
  DCR* dcr = make_dcr(dev, nullptr);
  // Set up once, before the loop, so that rewinds fail with EIO in both passes.
  vtape::inject(tape.c_str(), MTREW, EIO, 100);
  for (bool p : {false, true}) {
    proceed_on_errors = p;
    EXPECT_FALSE(write_new_volume_label_to_dev(dcr, "Tape1", "Default", false, false));
    EXPECT_STREQ(vtape::layout(tape.c_str()), "");
    EXPECT_FALSE(dev->is_labeled());
  }
  proceed_on_errors = false;
  destroy_dcr(dcr);
  // The device is ended while the simulated tape is still installed, since its drive exists only
  // there.
  dev->term();
  vtape::reset();
  vtape::uninstall();
  reset_dev_callbacks();
}
