// Bootstrap matching: results over record sequences, done marks, counts,
// the block test and the choice of the next entry to position to.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "stored/block.h"
#include "stored/bsr.h"
#include "stored/dev.h"
#include "stored/label.h"
#include "stored/match_bsr.h"
#include "stored/record.h"
#include "tests/stored/sd_fixture.h"

namespace {

// Feeds made-up records, block headers and a device to bootstraps parsed from short texts and
// checks what the matching functions answer. Each table row becomes a record with volume and
// session labels, for which match_bsr must answer 1 for a match, 0 for none, or -1 once every
// entry is done. The rows of a case share one parsed bootstrap and must run in order, because
// matching leaves done marks on it that decide later answers.
struct Rec {
  int32_t fi;
  uint32_t sessid, sesstime;
  int32_t stream;
  uint32_t file;     // volume file; with the REC_FROM_TAPE bit when `tape`
  bool tape;
  uint32_t jobid;    // of the record's session label
  const char* vol;   // the mounted volume
  int want;          // match_bsr's answer
};

// The temporary stream closes at the end of its statement, so the text is in the file before
// parse_bsr opens it. The caller frees the result.
BSR* parse_text(const TempDir& dir, const std::string& text) {
  std::string path = dir.file("m.bsr");
  std::ofstream(path, std::ios::trunc) << text;
  return parse_bsr(nullptr, path.c_str());
}

int run(BSR* bsr, const Rec& r, DEV_RECORD* rec) {
  Volume_Label vol{};
  Session_Label sess{};
  bstrncpy(vol.VolumeName, r.vol, sizeof(vol.VolumeName));
  sess.JobId = r.jobid;
  bstrncpy(sess.Job, ("Save." + std::to_string(r.jobid)).c_str(), sizeof(sess.Job));
  // Job 7 alone gets the alpha client, so a row with another job id fails the JobId and the Client
  // rule alike.
  bstrncpy(sess.ClientName, r.jobid == 7 ? "alpha-fd" : "beta-fd", sizeof(sess.ClientName));
  rec->FileIndex = r.fi;
  rec->VolSessionId = r.sessid;
  rec->VolSessionTime = r.sesstime;
  rec->Stream = r.stream;
  rec->File = r.file;
  // The whole state is overwritten, so a tape bit from the previous row cannot linger in the
  // reused record.
  rec->state = r.tape ? (uint32_t)REC_FROM_TAPE : 0u;
  return match_bsr(bsr, rec, &vol, &sess);
}

TEST(BsrMatch, RecordSequences) {
  // With FileIndex=1-3,5-7, index 2 matches and 4 gives 0, as 5-7 is still ahead. Index 9 is past
  // both ranges, so the entry is done and gives -1; index 5 then gives -1 too, although it lies in
  // a range. In the order 5-7,1-3, index 6 must still match after 2.
  struct Case {
    const char* name;
    const char* bsr;
    std::vector<Rec> recs;
  } cases[] = {
      {"no volume of the bootstrap", "Volume=A\n",
       {{1, 1, 9, 2, 0, false, 7, "B", 0}, {1, 1, 9, 2, 0, false, 7, "A", 1}}},
      {"fileindex ranges passed make the entry done", "Volume=A\nFileIndex=1-3,5-7\n",
       {{2, 1, 9, 2, 0, false, 7, "A", 1}, {4, 1, 9, 2, 0, false, 7, "A", 0}, {9, 1, 9, 2, 0, false, 7, "A", -1},
        {5, 1, 9, 2, 0, false, 7, "A", -1}}},
      {"ranges out of order", "Volume=A\nFileIndex=5-7,1-3\n",
       {{2, 1, 9, 2, 0, false, 7, "A", 1}, {6, 1, 9, 2, 0, false, 7, "A", 1}, {4, 1, 9, 2, 0, false, 7, "A", 0},
        {9, 1, 9, 2, 0, false, 7, "A", -1}}},
      {"a second entry not done keeps 0", "Volume=A\nFileIndex=1-3\nVolume=B\n",
       {{9, 1, 9, 2, 0, false, 7, "A", 0}, {9, 1, 9, 2, 0, false, 7, "B", 1}}},
      {"sessions: id and time", "Volume=A\nVolSessionId=2-3\nVolSessionTime=9\n",
       {{1, 1, 9, 2, 0, false, 7, "A", 0}, {1, 3, 9, 2, 0, false, 7, "A", 1}, {1, 3, 8, 2, 0, false, 7, "A", 0},
        {1, 3, 10, 2, 0, false, 7, "A", -1}}},
      {"volfile only for tape records", "Volume=A\nVolFile=2-3\n",
       {{1, 1, 9, 2, 5, false, 7, "A", 1}, {1, 1, 9, 2, 1, true, 7, "A", 0}, {1, 1, 9, 2, 3, true, 7, "A", 1},
        {1, 1, 9, 2, 4, true, 7, "A", -1}}},
      {"jobid, job, client and stream", "Volume=A\nJobId=7\nJob=Save.*\nClient=alpha*\nStream=2\n",
       {{1, 1, 9, 2, 0, false, 8, "A", 0}, {1, 1, 9, 1, 0, false, 7, "A", 0}, {1, 1, 9, 2, 0, false, 7, "A", 1}}},
      // Records of another job's session, interleaved with higher FileIndex
      // values, must not pass the chosen session's ranges.
      {"other sessions never mark ranges done", "Volume=A\nJobId=7\nFileIndex=1-2\n",
       {{5, 2, 9, 2, 0, false, 8, "A", 0}, {1, 1, 9, 2, 0, false, 7, "A", 1}, {2, 1, 9, 2, 0, false, 7, "A", 1},
        {3, 1, 9, 2, 0, false, 7, "A", -1}}},
      {"count entries skip the later rules", "Volume=A\nFileIndex=5-7\nCount=3\nStream=9\n",
       {{5, 1, 9, 2, 0, false, 7, "A", 1}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BSR* bsr = parse_text(dir, c.bsr);
    ASSERT_NE(nullptr, bsr);
    DEV_RECORD* rec = new_record();
    for (size_t i = 0; i < c.recs.size(); i++) {
      EXPECT_EQ(c.recs[i].want, run(bsr, c.recs[i], rec)) << "record " << i;
    }
    free_record(rec);
    free_bsr(bsr);
  }
}

// Each index from 5 to 7 comes as a data record and then a digest record, and is_this_bsr_done is
// asked only after the digest. The third such call reaches Count=3 and marks the entry done.
TEST(BsrMatch, CountIsReachedByDigestRecords) {
  TempDir dir;
  BSR* bsr = parse_text(dir, "Volume=A\nFileIndex=5-7\nCount=3\n");
  ASSERT_NE(nullptr, bsr);
  DEV_RECORD* rec = new_record();
  EXPECT_FALSE(is_this_bsr_done(bsr, rec));  // no entry in the record: nothing counts
  EXPECT_EQ(0u, bsr->found);
  for (int32_t fi = 5; fi <= 7; fi++) {
    ASSERT_EQ(1, run(bsr, {fi, 1, 9, STREAM_FILE_DATA, 0, false, 7, "A", 1}, rec));
    EXPECT_EQ(bsr, rec->bsr);
    ASSERT_EQ(1, run(bsr, {fi, 1, 9, STREAM_MD5_DIGEST, 0, false, 7, "A", 1}, rec));
    EXPECT_EQ(fi == 7, is_this_bsr_done(bsr, rec));
    // Counting takes the entry off the record, so a record has to be matched again before it can
    // count again.
    EXPECT_EQ(nullptr, rec->bsr);
  }
  EXPECT_TRUE(bsr->done);
  EXPECT_TRUE(bsr->reposition);
  EXPECT_EQ(-1, run(bsr, {7, 1, 9, STREAM_FILE_DATA, 0, false, 7, "A", -1}, rec));
  free_record(rec);
  free_bsr(bsr);
}

// For an entry wanting session 1 at time 9, a version 2 block with 1/8 or 2/9 is dropped. A
// version 1 block with 2/8 is kept, since sessions there stand in the records and not in the block
// header. In the last row 2/8 misses the first entry but fits the second, and one fitting entry is
// enough.
TEST(BsrMatch, BlockTestByHeader) {
  TempDir dir;
  struct Case {
    const char* bsr;
    int version;
    uint32_t sessid, sesstime;
    bool keep;
  } cases[] = {
      {"Volume=A\nVolSessionId=1\n", 2, 5, 5, true},  // no fast reject without session times
      {"Volume=A\nVolSessionId=1\nVolSessionTime=9\n", 2, 1, 9, true},
      {"Volume=A\nVolSessionId=1\nVolSessionTime=9\n", 2, 1, 8, false},
      {"Volume=A\nVolSessionId=1\nVolSessionTime=9\n", 2, 2, 9, false},
      {"Volume=A\nVolSessionId=1\nVolSessionTime=9\n", 1, 2, 8, true},
      {"Volume=A\nVolSessionId=1\nVolSessionTime=9\nVolume=B\nVolSessionId=2\nVolSessionTime=8\n", 2, 2, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bsr);
    BSR* bsr = parse_text(dir, c.bsr);
    ASSERT_NE(nullptr, bsr);
    DEV_BLOCK block{};
    block.block_version = c.version;
    block.VolSessionId = c.sessid;
    block.VolSessionTime = c.sesstime;
    EXPECT_EQ(c.keep, match_bsr_block(bsr, &block));
    free_bsr(bsr);
  }
  DEV_BLOCK block{};
  EXPECT_TRUE(match_bsr_block(nullptr, &block));
}

// The lowest volume file wins, then the lowest block, whatever the order in the text. The entries
// on T1 start at 3/0, 1/5 and 1/2 (file/block), so the third is chosen first, then the second,
// then the first.
TEST(BsrMatch, NextEntryToPositionTo) {
  TempDir dir;
  BSR* bsr = parse_text(dir,
                        "Volume=T1\nVolFile=3\nVolBlock=0-9\n"
                        "Volume=T1\nVolFile=1\nVolBlock=5-9\n"
                        "Volume=T1\nVolFile=1\nVolBlock=2-9\n"
                        "Volume=T2\nVolFile=0\nVolBlock=0\n");
  ASSERT_NE(nullptr, bsr);
  DEVICE dev;
  bstrncpy(dev.vol_label.VolumeName, "T1", sizeof(dev.vol_label.VolumeName));
  bsr->reposition = true;
  EXPECT_EQ(nullptr, find_next_bsr(bsr, &dev));  // no block positioning on this device
  dev.capabilities = CAP_BLOCKPOSITIONING;
  BSR* third = bsr->next->next;
  EXPECT_EQ(third, find_next_bsr(bsr, &dev));
  third->done = true;
  EXPECT_EQ(bsr->next, find_next_bsr(bsr, &dev));
  bsr->next->done = true;
  EXPECT_EQ(bsr, find_next_bsr(bsr, &dev));
  EXPECT_FALSE(bsr->mount_next_volume);
  // Now only the T2 entry is left. It is not on the mounted volume, so there is nothing to
  // position to and the next volume is asked for instead.
  bsr->done = true;
  EXPECT_EQ(nullptr, find_next_bsr(bsr, &dev));
  EXPECT_TRUE(bsr->mount_next_volume);
  bsr->reposition = false;
  EXPECT_EQ(nullptr, find_next_bsr(bsr, &dev));  // nothing asked for
  free_bsr(bsr);
}

}  // namespace
