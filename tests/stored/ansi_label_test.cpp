// ANSI and IBM tape labels: the exact bytes of every record in both forms,
// the translation tables, the writer's end-of-medium rule, the reader's
// checks, and a backup read back on a tape carrying either kind of labels.
#include <gtest/gtest.h>
#include <sys/mtio.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/label_types.h"
#include "stored/ansi_label.h"
#include "stored/block.h"
#include "stored/dev_callbacks.h"
#include "stored/label.h"
#include "stored/read_record.h"
#include "stored/record.h"
#include "stored/tape_io.h"
#include "tests/stored/devuse_fixture.h"
#include "tests/stored/sd_fixture.h"
#include "tests/stored/vtape.h"

namespace {

// 2026-02-01 12:00 UTC: day 032 of year 26; the day before is 031.
constexpr time_t kFeb1 = 1769947200;

std::string pad(std::string s, size_t len = 80) {
  s.resize(len, ' ');
  return s;
}

// EBCDIC of the characters a label holds, from the code chart itself
// rather than from the table under test.
char ebcdic_of(char c) {
  if (c == ' ') return (char)0x40;
  if (c == '.') return (char)0x4B;
  if (c >= '0' && c <= '9') return (char)(0xF0 + (c - '0'));
  if (c >= 'A' && c <= 'I') return (char)(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return (char)(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return (char)(0xE2 + (c - 'S'));
  if (c >= 'a' && c <= 'i') return (char)(0x81 + (c - 'a'));
  if (c >= 'j' && c <= 'r') return (char)(0x91 + (c - 'j'));
  if (c >= 's' && c <= 'z') return (char)(0xA2 + (c - 's'));
  ADD_FAILURE() << "no EBCDIC for " << c;
  return 0;
}

std::string to_ebcdic_chart(const std::string& s) {
  std::string out;
  for (char c : s) out += ebcdic_of(c);
  return out;
}

// Record 1 of a label set for volume ABC dated kFeb1.
std::string record1(const char* id) {
  return pad(std::string(id) + "WYVORN.DATA      ABC   00010001000100 26032 26031 000000Wyvorn");
}

}  // namespace

TEST(AnsiLabelRecords, GoldenBytesOfEveryKind) {
  struct Case {
    const char* id;
    std::string ansi;  // the IBM form is this in EBCDIC, but for the bytes below
    char ibm_fix_at;   // offset whose IBM character differs
    char ibm_char;
  } cases[] = {
      {"VOL1", pad("VOL1ABC", 79) + "3", 79, ' '},
      {"HDR1", record1("HDR1"), 0, 0},
      {"EOF1", record1("EOF1"), 0, 0},
      {"EOV1", record1("EOV1"), 0, 0},
      {"HDR2", pad("HDR2D3200032000"), 4, 'V'},
      {"EOF2", pad("EOF2D3200032000"), 4, 'V'},
      {"EOV2", pad("EOV2D3200032000"), 4, 'V'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(c.ansi.size(), 80u);
    char rec[ANSI_LABEL_LEN];
    ASSERT_TRUE(build_ansi_label_record(rec, c.id, LABEL_ANSI, "ABC", kFeb1));
    EXPECT_EQ(std::string(rec, 80), c.ansi);
    std::string ibm_ascii = c.ansi;
    if (c.ibm_char) ibm_ascii[(size_t)c.ibm_fix_at] = c.ibm_char;
    ASSERT_TRUE(build_ansi_label_record(rec, c.id, LABEL_IBM, "ABC", kFeb1));
    EXPECT_EQ(std::string(rec, 80), to_ebcdic_chart(ibm_ascii));
  }
  char rec[ANSI_LABEL_LEN];
  EXPECT_FALSE(build_ansi_label_record(rec, "VOL1", LABEL_ANSI, "ABCDEFG", kFeb1));
  EXPECT_FALSE(build_ansi_label_record(rec, "VOL1", LABEL_NATIVE, "ABC", kFeb1));
  EXPECT_FALSE(build_ansi_label_record(rec, "HDR3", LABEL_ANSI, "ABC", kFeb1));
}

TEST(AnsiLabelRecords, TranslationTables) {
  struct Case {
    unsigned char ascii, ebcdic;
  } cases[] = {{'A', 0xC1}, {'0', 0xF0}, {' ', 0x40}, {'!', 0x4F}, {'[', 0x4A},
               {']', 0x5A}, {'|', 0x6A}, {0x00, 0x00}, {0x0A, 0x25}, {0xFF, 0xFF}};
  for (const Case& c : cases) {
    char to = 0, back = 0;
    ascii_to_ebcdic(&to, (const char*)&c.ascii, 1);
    ebcdic_to_ascii(&back, (const char*)&c.ebcdic, 1);
    EXPECT_EQ((unsigned char)to, c.ebcdic) << (int)c.ascii;
    EXPECT_EQ((unsigned char)back, c.ascii) << (int)c.ebcdic;
  }
  // Each table is the other's inverse, translated in place.
  char all[256];
  for (int i = 0; i < 256; i++) all[i] = (char)i;
  ascii_to_ebcdic(all, all, sizeof(all));
  ebcdic_to_ascii(all, all, sizeof(all));
  for (int i = 0; i < 256; i++) ASSERT_EQ((unsigned char)all[i], i);
}

namespace {

class AnsiTape : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    vtape::reset();
    vtape::install();
    hooks.install();
    install_ansi_label_hooks();
    tape = dir.file("tape0");
  }
  void TearDown() override {
    close_tape();
    vtape::uninstall();
    reset_dev_callbacks();
  }
  void close_tape() {
    destroy_dcr(dcr);
    dcr = nullptr;
    if (dev) dev->term();
    dev = nullptr;
    if (jcr) destroy_jcr(jcr);
    jcr = nullptr;
    remove(tape.c_str());
    vtape::reset();
  }
  void open_tape(int label_type, uint32_t caps = TAPE_DEFAULT_CAPS) {
    res = std::make_unique<TestDevRes>("Drive-0", tape, DEV_TYPE_TAPE, caps);
    res->res.label_type = label_type;
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    jcr = make_jcr(1);
    dcr = make_dcr(dev, jcr);
    bstrncpy(dcr->VolumeName, "ABC", sizeof(dcr->VolumeName));
    ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
    dev->set_state(ST_APPEND);
  }
  // Writes raw tape records; "M" is a file mark, anything else a record of
  // that text padded to 80 bytes (ASCII, or EBCDIC when ibm), "BIG" a
  // 64512-byte record.
  void put_tape(const std::vector<const char*>& recs, bool ibm = false) {
    for (const char* r : recs) {
      if (!strcmp(r, "M")) {
        ASSERT_TRUE(dev->weof(1));
      } else if (!strcmp(r, "BIG")) {
        std::vector<char> big(BLOCK_SIZE_DEFAULT, 'B');
        ASSERT_EQ(tape_write(dev->fd, big.data(), (unsigned)big.size()), (int)big.size());
      } else {
        std::string rec = pad(r);
        if (ibm) ascii_to_ebcdic(rec.data(), rec.data(), rec.size());
        ASSERT_EQ(tape_write(dev->fd, rec.data(), 80), 80);
      }
    }
    ASSERT_TRUE(dev->rewind(dcr));
  }
  const char* reason() { return jcr->errmsg; }

  std::string tape;
};

}  // namespace

TEST_F(AnsiTape, WritesEachLabelSetAndAFileMark) {
  struct Case {
    int type;
    int kind;
    const char* layout;
    std::vector<const char*> ids;
  } cases[] = {
      {LABEL_ANSI, ANSI_VOL_LABEL, "D80 D80 D80 M", {"VOL1", "HDR1", "HDR2"}},
      {LABEL_ANSI, ANSI_EOF_LABEL, "D80 D80 M", {"EOF1", "EOF2"}},
      {LABEL_IBM, ANSI_EOV_LABEL, "D80 D80 M", {"EOV1", "EOV2"}},
      {LABEL_IBM, ANSI_VOL_LABEL, "D80 D80 D80 M", {"VOL1", "HDR1", "HDR2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    open_tape(c.type);
    time_t now = time(nullptr);
    ASSERT_TRUE(write_ansi_ibm_labels(dcr, c.kind, "ABC"));
    EXPECT_STREQ(vtape::layout(tape.c_str()), c.layout);
    ASSERT_TRUE(dev->rewind(dcr));
    for (const char* id : c.ids) {
      char got[ANSI_LABEL_LEN], want[ANSI_LABEL_LEN];
      ASSERT_EQ(tape_read(dev->fd, got, sizeof(got)), 80);
      ASSERT_TRUE(build_ansi_label_record(want, id, c.type, "ABC", now));
      EXPECT_EQ(std::string(got, 80), std::string(want, 80)) << id;
    }
    close_tape();
  }
  // A name too long for VOL1 gets no labels at all.
  open_tape(LABEL_ANSI);
  EXPECT_FALSE(write_ansi_ibm_labels(dcr, ANSI_VOL_LABEL, "ABCDEFG"));
  EXPECT_STREQ(vtape::layout(tape.c_str()), "");
}

// The end of the medium may cut short the labels closing a file or the
// volume (the data is on the tape), never those opening a volume.
TEST_F(AnsiTape, EndOfMediumIsSuccessOnlyForClosingLabels) {
  struct Case {
    int kind;
    bool ok;
    const char* layout;
  } cases[] = {
      {ANSI_VOL_LABEL, false, "D80"},
      {ANSI_EOF_LABEL, true, "D80 M"},
      {ANSI_EOV_LABEL, true, "D80 M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    open_tape(LABEL_ANSI);
    vtape::set_capacity(tape.c_str(), 84);  // one record and marks
    EXPECT_EQ(write_ansi_ibm_labels(dcr, c.kind, "ABC"), c.ok);
    EXPECT_STREQ(vtape::layout(tape.c_str()), c.layout);
    close_tape();
  }
}

TEST_F(AnsiTape, ReadingChecksTheLabels) {
  const char* hdr1 = "HDR1WYVORN.DATA      ABC   00010001000100 26032 26031 000000Wyvorn";
  struct Case {
    const char* what;
    std::vector<const char*> recs;
    bool ibm;
    const char* wanted;
    int result;
    const char* reason;  // start of the reason, when one is left
  } cases[] = {
      {"ansi", {"VOL1ABC", hdr1, "HDR2D", "M"}, false, "ABC", VOL_OK, nullptr},
      {"ibm", {"VOL1ABC", hdr1, "HDR2V", "M"}, true, "ABC", VOL_OK, nullptr},
      {"HDR3 skipped", {"VOL1ABC", hdr1, "HDR2D", "HDR3", "M"}, false, "ABC", VOL_OK, nullptr},
      {"too many", {"VOL1ABC", hdr1, "HDR2D", "HDR3", "HDR4", "HDR5", "M"}, false, "ABC", VOL_LABEL_ERROR,
       "Too many records in while reading ANSI/IBM label.\n"},
      {"longer wanted name", {"VOL1ABC", hdr1, "HDR2D", "M"}, false, "ABCDEFG", VOL_NAME_ERROR,
       "Wanted ANSI Volume \"ABCDEFG\" got \"ABC\"\n"},
      {"exact comparison", {"VOL1ABC", hdr1, "HDR2D", "M"}, false, "abc", VOL_NAME_ERROR,
       "Wanted ANSI Volume \"abc\" got \"ABC\"\n"},
      {"any name", {"VOL1ABC", hdr1, "HDR2D", "M"}, false, "*", VOL_OK, nullptr},
      {"foreign file", {"VOL1ABC", "HDR1OTHER.DATA", "HDR2D", "M"}, false, "ABC", VOL_NAME_ERROR,
       "ANSI/IBM Volume \"ABC\" does not belong to Wyvorn.\n"},
      {"no HDR2", {"VOL1ABC", hdr1, "M"}, false, "ABC", VOL_LABEL_ERROR,
       "No HDR2 label while reading ANSI/IBM label.\n"},
      {"bad record", {"VOL1ABC", hdr1, "HDR2D", "XYZ", "M"}, false, "ABC", VOL_LABEL_ERROR,
       "Unknown or bad ANSI/IBM label record.\n"},
      {"blank tape", {}, false, "ABC", VOL_UNLABELED, "No VOL1 label while reading ANSI/IBM label.\n"},
      // A first block larger than a label is read whole and found to be no
      // label, not taken for a failing tape.
      {"native block first", {"BIG", "M"}, false, "ABC", VOL_UNLABELED,
       "No VOL1 label while reading ANSI/IBM label.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_tape(LABEL_NATIVE);
    put_tape(c.recs, c.ibm);
    bstrncpy(dcr->VolumeName, c.wanted, sizeof(dcr->VolumeName));
    jcr->errmsg[0] = 0;
    EXPECT_EQ(read_ansi_ibm_label(dcr), c.result) << reason();
    if (c.reason) {
      EXPECT_STREQ(reason(), c.reason);
    }
    if (c.result == VOL_OK) {
      EXPECT_EQ(dev->label_type, c.ibm ? LABEL_IBM : LABEL_ANSI);
      EXPECT_EQ(dev->file, 1u) << "positioned after the labels' file mark";
    }
    close_tape();
  }
}

TEST_F(AnsiTape, ReadErrorCountsOnTheVolume) {
  open_tape(LABEL_NATIVE);
  vtape::inject(tape.c_str(), vtape::VT_READ, EIO, 1);
  EXPECT_EQ(read_ansi_ibm_label(dcr), VOL_IO_FAILED);
  EXPECT_EQ(dev->VolCatInfo.VolCatErrors, 1u);
  EXPECT_NE(strstr(reason(), "in ANSI label. ERR="), nullptr) << reason();
}

// A drive told to look for labels mounts a tape with only the volume's own
// label: no ANSI/IBM labels found, the volume label is read from the start.
TEST_F(AnsiTape, CheckLabelsAcceptsANativeTape) {
  open_tape(LABEL_NATIVE, TAPE_DEFAULT_CAPS | CAP_CHECKLABELS);
  ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "ABC", "Default", false, false)) << dev->errmsg;
  dev->close();
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
  EXPECT_EQ(read_dev_volume_label(dcr), VOL_OK) << reason();
  EXPECT_EQ(dev->label_type, LABEL_NATIVE);
}

TEST(AnsiDevice, LabelsNeedATape) {
  TempDir dir;
  TestDevRes res("FileStorage", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
  res.res.label_type = LABEL_ANSI;
  EXPECT_EQ(init_dev(nullptr, &res.res), nullptr);
}


// A backup onto a tape labelled ANSI or IBM: labels, the volume label, the
// data ended by a file mark and the end-of-volume labels; reading it back
// passes over every label set and gives each record once.
TEST_F(AnsiTape, BackupAndReadBack) {
  for (int type : {LABEL_ANSI, LABEL_IBM}) {
    SCOPED_TRACE(type);
    open_tape(type);
    ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "ABC", "Default", false, false)) << dev->errmsg;
    dev->close();

    // Mounted for appending: labels checked, then to the end of the data.
    ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0);
    ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK) << reason();
    EXPECT_EQ(dev->label_type, type);
    ASSERT_TRUE(dev->eod(dcr)) << dev->errmsg;
    dev->set_state(ST_APPEND);
    for (int32_t fi = 1; fi <= 4; fi++) {
      DEV_RECORD* rec = pattern_record(fi, STREAM_FILE_DATA, 30000);
      ASSERT_TRUE(write_record_to_block(dcr->block, rec));
      free_record(rec);
      ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
    }
    ASSERT_TRUE(terminate_writing_volume(dcr, nullptr)) << dev->errmsg;
    EXPECT_STREQ(vtape::layout(tape.c_str()),
                 "D80 D80 D80 M D64512 M D80 D80 M D64512 D64512 D64512 D64512 M D80 D80 M");
    dev->close();

    // Read back with the reading loop from the start of the tape.
    ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
    ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK) << reason();
    EXPECT_EQ(dev->label_type, type);
    dev->set_state(ST_READ);
    EXPECT_EQ(read_back_pattern_records(dcr), (std::vector<int32_t>{1, 2, 3, 4}));
    close_tape();
  }
}

// At the end of a labelled tape the last block is read back past the
// end-of-volume labels, whether the label type comes from the Device
// resource or from the volume's catalog record (its Pool).
TEST_F(AnsiTape, ReReadOfTheLastBlockPassesOverTheEndOfVolumeLabels) {
  JobMessages messages;
  // The messages are captured for the whole process: only this test's count.
  const size_t before = messages.all().size();
  auto mine = [&] {
    std::vector<std::string> all = messages.all();
    return std::vector<std::string>(all.begin() + (long)before, all.end());
  };
  size_t rereads = 0;
  for (int type : {LABEL_ANSI, LABEL_IBM}) {
    for (bool from_catalog : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (from_catalog ? " from the catalog" : " from the Device"));
      open_tape(from_catalog ? LABEL_NATIVE : type);
      if (from_catalog) dcr->VolCatInfo.LabelType = type;
      messages.attach(jcr);
      ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "ABC", "Default", false, false)) << dev->errmsg;
      dev->close();
      ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0);
      ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK) << reason();
      ASSERT_TRUE(dev->eod(dcr)) << dev->errmsg;
      dev->set_state(ST_APPEND);
      for (int32_t fi = 1; fi <= 3; fi++) {
        DEV_RECORD* rec = pattern_record(fi, STREAM_FILE_DATA, 30000);
        ASSERT_TRUE(write_record_to_block(dcr->block, rec));
        free_record(rec);
        ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
      }
      ASSERT_TRUE(terminate_writing_volume(dcr, nullptr)) << dev->errmsg;
      EXPECT_STREQ(vtape::layout(tape.c_str()), "D80 D80 D80 M D64512 M D80 D80 M D64512 D64512 D64512 M D80 D80 M");
      reread_last_block(dcr);
      size_t succeeded = 0;
      for (const std::string& m : mine()) {
        succeeded += m.find("Re-read of last block succeeded.") != std::string::npos;
        EXPECT_EQ(m.find("failed"), std::string::npos) << m;
        EXPECT_EQ(m.find("block numbers differ"), std::string::npos) << m;
      }
      EXPECT_EQ(succeeded, ++rereads);
      close_tape();
    }
  }
}
