// The bootstrap grammar: entries, lists and flags a file gives, the errors
// that fail a parse, and the restore volume list made from the entries.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/jcr.h"
#include "stored/acquire.h"
#include "stored/bsr.h"
#include "stored/sd_jcr.h"
#include "tests/stored/devuse_fixture.h"
#include "tests/stored/sd_fixture.h"

namespace {

// Parses bootstrap texts and checks the chain of entries they give, the flags on its root, the
// messages a failed parse leaves and the restore volume list. Each fixture test gets its own job
// with a message collector attached, so a failure is judged by its text as well as by the null
// result. Two helpers flatten an entry's linked lists into strings, which lets the tables hold
// plain expected text. A chain that parses belongs to the test, which frees it from the root.
class BsrParse : public ::testing::Test {
 protected:
  void SetUp() override {
    jcr_ = make_jcr(21);
    messages_.attach(jcr_);
  }
  void TearDown() override { destroy_jcr(jcr_); }

  BSR* parse(const std::string& text) {
    std::string path = dir_.file("job.bsr");
    std::ofstream(path, std::ios::trunc) << text;
    return parse_bsr(jcr_, path.c_str());
  }

  // The volumes of an entry as "name/media/device/slot" joined by spaces.
  static std::string volumes(const BSR* bsr) {
    std::string out;
    for (const BSR_VOLUME* v = bsr->volume; v; v = v->next) {
      if (!out.empty()) out += " ";
      // Unset names leave nothing between the slashes, so a volume A without media type, device or
      // slot reads "A///0".
      out += std::string(v->VolumeName) + "/" + v->MediaType + "/" + v->device + "/" + std::to_string(v->Slot);
    }
    return out;
  }
  // Takes the head of any list whose nodes have first, last and next. A null list gives an empty
  // string, and a single number shows as a range of one, 7 as "7-7".
  template <typename T>
  static std::string ranges(const T* item) {
    std::string out;
    for (; item; item = item->next) {
      if (!out.empty()) out += ",";
      out += std::to_string(item->first) + "-" + std::to_string(item->last);
    }
    return out;
  }

  TempDir dir_;
  SD_JCR* jcr_ = nullptr;
  JobMessages messages_;
};

TEST_F(BsrParse, EntriesAndTheirLists) {
  // Each further Volume line starts a new entry. MediaType and Device go to every volume of the
  // preceding line, but Slot only to its first: "A|B" with Slot=4 gives A slot 4 and B slot 0. An
  // empty name ends the list, so "A||B" yields A alone. A FileIndex ahead of the first Volume
  // still lands in the first entry.
  struct Case {
    const char* text;
    std::vector<std::string> entry_volumes;  // one string per entry
    const char* first_findex;                // ranges of the first entry
  } cases[] = {
      {"Volume=A|B\n", {"A///0 B///0"}, ""},
      {"Volume=A\nMediaType=File\nVolume=B|C\nMediaType=Tape\n", {"A/File//0", "B/Tape//0 C/Tape//0"}, ""},
      {"volume=A|B\nSlot=4\nDEVICE=\"Drive 1\"\n", {"A//Drive 1/4 B//Drive 1/0"}, ""},
      {"VOLUME=\"Vol 1\"\nFileIndex=1-5,7,9-12\n", {"Vol 1///0"}, "1-5,7-7,9-12"},
      {"\n\nVolume=A||B\n\nfileindex=3\n", {"A///0"}, "3-3"},
      {"FileIndex=2\nVolume=A\n", {"A///0"}, "2-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BSR* root = parse(c.text);
    ASSERT_NE(nullptr, root);
    size_t n = 0;
    for (BSR* b = root; b; b = b->next, n++) {
      EXPECT_EQ(root, b->root);
      // Must stop the test before the next line indexes past the expected entries; the size check
      // after the loop catches a chain that is too short.
      ASSERT_LT(n, c.entry_volumes.size());
      EXPECT_EQ(c.entry_volumes[n], volumes(b));
    }
    EXPECT_EQ(c.entry_volumes.size(), n);
    EXPECT_EQ(c.first_findex, ranges(root->fileindex));
    free_bsr(root);
  }
}

TEST_F(BsrParse, AllKeywordsOfAnEntry) {
  // Words after the number on the Count line are skipped, and the Include and Exclude lines are
  // accepted without failing the parse.
  BSR* root = parse(
      "Volume=A\nMediaType=File\nJobType=Backup\nJobLevel=Full\nClient=c1,c*\nJob=Save.*\nJobId=4,6-9\nCount=12 ignored words\n"
      "VolSessionId=1-2,5\nVolSessionTime=111,222\nInclude=whatever, here\nExclude=x\n"
      "VolFile=0-3\nVolBlock=10-20\nStream=-2,1\n");
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(nullptr, root->next);
  ASSERT_NE(nullptr, root->client);
  EXPECT_STREQ("c1", root->client->ClientName);
  EXPECT_STREQ("c*", root->client->next->ClientName);
  EXPECT_STREQ("Save.*", root->job->Job);
  EXPECT_EQ("4-4,6-9", ranges(root->jobid));
  EXPECT_EQ(12u, root->count);
  EXPECT_EQ("1-2,5-5", ranges(root->sessid));
  EXPECT_EQ(111u, root->sesstime->sesstime);
  EXPECT_EQ(222u, root->sesstime->next->sesstime);
  EXPECT_EQ("0-3", ranges(root->volfile));
  EXPECT_EQ("10-20", ranges(root->volblock));
  EXPECT_EQ(-2, root->stream->stream);
  EXPECT_EQ(1, root->stream->next->stream);
  EXPECT_TRUE(root->fast_reject);
  EXPECT_TRUE(root->positioning);
  free_bsr(root);
}

// Session ids without session times in one entry clear fast_reject for the whole chain, and a
// VolBlock without a VolFile does the same to positioning. The root's flags speak for all entries,
// so one complete entry is not enough.
TEST_F(BsrParse, RootFlagsNeedEveryEntry) {
  struct Case {
    const char* text;
    bool fast_reject, positioning;
  } cases[] = {
      {"Volume=A\nVolSessionId=1\nVolSessionTime=9\nVolume=B\nVolSessionId=2\nVolSessionTime=9\n", true, false},
      {"Volume=A\nVolSessionId=1\nVolSessionTime=9\nVolume=B\nVolSessionId=2\n", false, false},
      {"Volume=A\nVolFile=1\nVolBlock=2\nVolume=B\nVolFile=3\nVolBlock=0-9\n", false, true},
      {"Volume=A\nVolFile=1\nVolBlock=2\nVolume=B\nVolBlock=0-9\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BSR* root = parse(c.text);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(c.fast_reject, root->fast_reject);
    EXPECT_EQ(c.positioning, root->positioning);
    free_bsr(root);
  }
}

TEST_F(BsrParse, ErrorsFailTheParseWithAFatalJobMessage) {
  // A name of exactly MAX_NAME_LENGTH characters must already be refused, also when it follows a
  // good name in a list.
  const std::string long_name(MAX_NAME_LENGTH, 'v');
  // The upper bound 3000000000 is above 2147483647, the largest signed 32-bit value, and must be
  // refused instead of wrapping to a negative index.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"Volume=A\nColour=red\n", "Keyword Colour not found"},
      {"Volume=A\nFileIndex 3\n", "expected an equals, got: 3"},
      {"Volume=A\nFileIndex=x\n", "Bootstrap file error"},
      {"Volume=A\nFileIndex=5-2\n", "Bootstrap file error"},
      {"Volume=A\nVolSessionTime=-1\n", "Bootstrap file error"},
      {"Volume=" + long_name + "\n", "Volume name too long"},
      {"Volume=A|" + long_name + "\n", "Volume name too long"},
      {"Volume=A\nMediaType=" + long_name + "\n", "MediaType too long"},
      {"Volume=A\nClient=ok," + long_name + "\n", "Client name too long"},
      {"Volume=A\nJob=" + long_name + "\n", "Job name too long"},
      {"Volume=A\nFileIndex=1-3000000000\n", "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // The collector keeps the messages of earlier cases, so the count has to grow before the last
    // message can be taken as this parse's own.
    size_t before = messages_.all().size();
    EXPECT_EQ(nullptr, parse(c.text));
    auto all = messages_.all();
    ASSERT_GT(all.size(), before);
    EXPECT_NE(std::string::npos, all.back().find(c.message)) << all.back();
    EXPECT_NE(std::string::npos, all.back().find("Fatal error")) << all.back();
    EXPECT_NE(std::string::npos, all.back().find("Line ")) << all.back();
  }
}

// A bootstrap comes from a peer: an "@" line never makes the daemon open a
// file of its own choosing (a device that never ends, or one of the
// daemon's secrets); it is an unknown keyword.
TEST_F(BsrParse, AnAtSignIncludesNoOtherFile) {
  std::string other = dir_.file("other.bsr");
  std::ofstream(other, std::ios::trunc) << "Volume=Secret\n";
  EXPECT_EQ(nullptr, parse("Volume=A\n@" + other + "\n"));
  auto all = messages_.all();
  ASSERT_FALSE(all.empty());
  EXPECT_NE(std::string::npos, all.back().find("not found")) << all.back();
  // The name Secret stands only in the other file, so a message containing it would show that the
  // file had been read.
  for (const auto& m : all) EXPECT_EQ(std::string::npos, m.find("Secret")) << m;
}

TEST_F(BsrParse, AnUnopenableFileFailsOnlyTheJob) {
  EXPECT_EQ(nullptr, parse_bsr(jcr_, dir_.file("missing.bsr").c_str()));
  ASSERT_EQ(1u, messages_.containing("Cannot open bootstrap file").size());
  EXPECT_NE(std::string::npos, messages_.containing("Cannot open bootstrap file")[0].find("Fatal error"));
  EXPECT_EQ(nullptr, parse_bsr(nullptr, dir_.file("missing.bsr").c_str()));  // no job: the daemon goes on
}

// Unlike a FileIndex, these settings are not held for a later entry: with no volume to apply to
// they are dropped, and A comes out bare.
TEST_F(BsrParse, PlacesWithoutVolumesAreIgnored) {
  BSR* root = parse("MediaType=File\nSlot=3\nDevice=D\nVolume=A\n");
  ASSERT_NE(nullptr, root);
  EXPECT_EQ("A///0", volumes(root));
  free_bsr(root);
}

TEST(BsrVolumeList, FromTheBootstrapOrTheReadDcr) {
  TempDir dir;
  STORED_JCR* jcr = new_jcr<STORED_JCR>(nullptr);
  std::string path = dir.file("v.bsr");
  std::ofstream(path) << "Volume=A|B\nMediaType=File\nSlot=2\nVolume=B\nVolume=C\nMediaType=Tape\n";
  jcr->bsr = parse_bsr(jcr, path.c_str());
  ASSERT_NE(nullptr, jcr->bsr);
  // The entries name four volumes, but B appears twice and is listed once, although its second
  // entry has no media type.
  EXPECT_EQ(3, create_restore_volume_list(jcr));
  EXPECT_EQ(3, jcr->NumReadVolumes);
  EXPECT_EQ(0, jcr->CurReadVolume);
  free_bsr(jcr->bsr);
  // The job must not keep a pointer to the freed chain, since the next call has to see that there
  // is no bootstrap.
  jcr->bsr = nullptr;

  // Without a bootstrap the read DCR's names are split; it keeps the first.
  jcr->read_dcr = new_dcr(jcr, nullptr);
  // The second X is a duplicate and the empty name ends the split before Z, which leaves X and Y.
  bstrncpy(jcr->read_dcr->VolumeName, "X|Y|X||Z", sizeof(jcr->read_dcr->VolumeName));
  bstrncpy(jcr->read_dcr->media_type, "File", sizeof(jcr->read_dcr->media_type));
  EXPECT_EQ(2, create_restore_volume_list(jcr));
  EXPECT_STREQ("X", jcr->read_dcr->VolumeName);
  free_restore_volume_list(jcr);
  EXPECT_EQ(0, jcr->NumReadVolumes);
  free_dcr(jcr->read_dcr);
  jcr->read_dcr = nullptr;
  b_free_jcr(jcr);
}

}  // namespace
