// Volume field packing, the LStat text, names, session keys and patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "lib/attr_codec.h"
#include "lib/bregex.h"
#include "lib/fnmatch.h"
#include "lib/names.h"
#include "lib/serial.h"
#include "lib/session_key.h"

namespace {

// Each writer stores at the cursor and moves it past what it wrote, so the calls follow one
// another without offsets. The bytes carry no type marks, which means the readers must run in
// exactly the writing order.
TEST(Serial, BigEndianLayoutAndRoundTrip) {
  uint8_t buf[64];
  uint8_t* w = buf;
  serial_uint32(&w, 0x01020304u);
  serial_int32(&w, -2);
  serial_uint64(&w, 0x1122334455667788ULL);
  serial_btime(&w, -1);
  serial_float64(&w, 1.0);
  serial_uint16(&w, 0xBEEF);
  serial_string(&w, "ab");
  const uint8_t want[] = {1,    2,    3,    4,    0xFF, 0xFF, 0xFF, 0xFE, 0x11, 0x22, 0x33, 0x44, 0x55,
                          0x66, 0x77, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0xF0,
                          0,    0,    0,    0,    0,    0,    0xBE, 0xEF, 'a',  'b',  0};
  // The sizes add up to 4 + 4 + 8 + 8 + 8 + 2 + 3 = 37 bytes, the string counting its null.
  // Checking the length first keeps the comparison below to bytes that were written.
  ASSERT_EQ(size_t(w - buf), sizeof want);
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);

  uint8_t* r = buf;  // readers take writable and read-only cursors alike
  EXPECT_EQ(unserial_uint32(&r), 0x01020304u);
  EXPECT_EQ(unserial_int32(&r), -2);
  EXPECT_EQ(unserial_uint64(&r), 0x1122334455667788ULL);
  EXPECT_EQ(unserial_btime(&r), -1);
  EXPECT_EQ(unserial_float64(&r), 1.0);
  EXPECT_EQ(unserial_uint16(&r), 0xBEEF);
  char s[8];
  // The string is the one field of unknown length, so its reader also takes the end of the data
  // and the size of the target.
  EXPECT_TRUE(unserial_string(&r, buf + sizeof want, s, sizeof s));
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(r, buf + sizeof want);
}

TEST(Serial, StringReaderRefusesMissingNullAndSmallBuffer) {
  const uint8_t data[] = {'v', 'o', 'l', '1', 0};
  char out[8];
  const uint8_t* r = data;
  // An end at data + 4 cuts off the null. The failed read must leave the cursor alone, so the same
  // string can still be read by the later call with a larger end.
  EXPECT_FALSE(unserial_string(&r, data + 4, out, sizeof out));  // the null lies past the end
  EXPECT_EQ(r, data);
  EXPECT_FALSE(unserial_string(&r, data + 5, out, 4));  // "vol1" and its null need 5
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(unserial_string(&r, data + 5, out, 5));
  EXPECT_STREQ(out, "vol1");
  // The cursor now equals the end, so not even an empty string can be read.
  EXPECT_FALSE(unserial_string(&r, data + 5, out, sizeof out));  // nothing left
}

struct stat sample_stat() {
  struct stat st;
  // Clearing first gives the fields not set below, such as the owner ids, a known zero, which the
  // text shows as "A".
  memset(&st, 0, sizeof st);
  st.st_dev = 2049;
  st.st_ino = 1234567;
  st.st_mode = 0100644;
  st.st_nlink = 1;
  st.st_size = 1048576;
  st.st_blksize = 4096;
  st.st_blocks = 2048;
  st.st_atime = 1700000000;
  st.st_mtime = 1700000001;
  st.st_ctime = 1700000002;
  return st;
}

TEST(LStat, FixedVectors) {
  char buf[LSTAT_TEXT_SIZE];
  struct Case {
    int64_t v;
    const char* text;
  } digits[] = {{0, "A"}, {1, "B"}, {63, "/"}, {64, "BA"}, {-1, "-B"}, {INT64_MAX, "H//////////"},
                {INT64_MIN, "-IAAAAAAAAAA"}};
  for (const Case& c : digits) {
    to_base64(c.v, buf);
    EXPECT_STREQ(buf, c.text);
    const char* p = c.text;
    int64_t back = 0;
    EXPECT_TRUE(from_base64(p, &back));
    EXPECT_EQ(back, c.v);
    // The reader moves p along, and it must stop right behind the last digit.
    EXPECT_EQ(*p, '\0');
  }
  struct stat st = sample_stat();
  encode_stat(buf, &st, 0, 1);
  // The fields follow the order of decode_stat's results, from st_dev to the times, then the link
  // index, one more field and the stream. For instance 2049 = 32 * 64 + 1 gives "gB", and 1048576
  // = 4 * 64^3 gives "EAAA".
  EXPECT_STREQ(buf, "gB EtaH IGk B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A B");

  struct stat out;
  int32_t link = -1, stream = -1;
  ASSERT_TRUE(decode_stat("QMH -B EHt C Po Po A -F IA I A CAAAAA -QAAAAAA H A C", &out, &link, &stream));
  EXPECT_EQ(out.st_dev, 66311u);
  // Unsigned fields travel as signed numbers, so "-B" comes back as an inode with all bits set.
  EXPECT_EQ(out.st_ino, ino_t(-1));
  EXPECT_EQ(out.st_mode, 040755u);
  EXPECT_EQ(out.st_nlink, 2u);
  EXPECT_EQ(out.st_uid, 1000u);
  EXPECT_EQ(out.st_size, -5);
  EXPECT_EQ(out.st_blksize, 512);
  // This is 2^31, one past a signed 32-bit time, so times must be kept in 64 bits; the negative
  // ctime below stands for a date before 1970.
  EXPECT_EQ(out.st_mtime, 2147483648LL);
  EXPECT_EQ(out.st_ctime, -(1LL << 40));
  EXPECT_EQ(link, 7);
  EXPECT_EQ(stream, 2);
  // The shorter call returns the link index directly instead of through a pointer.
  EXPECT_EQ(decode_LinkFI("QMH -B EHt C Po Po A -F IA I A CAAAAA -QAAAAAA H A C", &out), 7);
}

TEST(LStat, RoundTripsRandomAttributes) {
  // Random bits fill each field's full width, so about half of the 64-bit unsigned values have the
  // top bit set and pass through the text as negative numbers. The fixed seed makes a failure
  // repeatable.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; i++) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_dev = rng();
    st.st_ino = rng();
    st.st_mode = mode_t(rng());
    st.st_nlink = rng();
    st.st_uid = uid_t(rng());
    st.st_gid = gid_t(rng());
    st.st_rdev = rng();
    st.st_size = off_t(rng());
    st.st_blksize = blksize_t(rng());
    st.st_blocks = blkcnt_t(rng());
    st.st_atime = time_t(rng());
    st.st_mtime = time_t(rng());
    st.st_ctime = time_t(rng());
    int32_t link_in = int32_t(rng()), stream_in = int32_t(rng());
    char buf[LSTAT_TEXT_SIZE];
    encode_stat(buf, &st, link_in, stream_in);
    ASSERT_LT(strlen(buf), LSTAT_TEXT_SIZE);
    struct stat out;
    int32_t link = 0, stream = 0;
    ASSERT_TRUE(decode_stat(buf, &out, &link, &stream)) << buf;
    // Fields are compared one by one because the text does not carry the whole struct; the
    // nanosecond parts, for example, are not in it.
    EXPECT_EQ(out.st_dev, st.st_dev);
    EXPECT_EQ(out.st_ino, st.st_ino);
    EXPECT_EQ(out.st_mode, st.st_mode);
    EXPECT_EQ(out.st_nlink, st.st_nlink);
    EXPECT_EQ(out.st_uid, st.st_uid);
    EXPECT_EQ(out.st_gid, st.st_gid);
    EXPECT_EQ(out.st_rdev, st.st_rdev);
    EXPECT_EQ(out.st_size, st.st_size);
    EXPECT_EQ(out.st_blksize, st.st_blksize);
    EXPECT_EQ(out.st_blocks, st.st_blocks);
    EXPECT_EQ(out.st_atime, st.st_atime);
    EXPECT_EQ(out.st_mtime, st.st_mtime);
    EXPECT_EQ(out.st_ctime, st.st_ctime);
    EXPECT_EQ(link, link_in);
    EXPECT_EQ(stream, stream_in);
  }
}

TEST(LStat, DecoderRefusesMalformedText) {
  const std::string good = "gB EtaH IGk B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A B";
  const std::string bad[] = {
      "",
      "gB EtaH IGk B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A",      // 15 fields
      good + " A",                                                     // 17 fields
      good + " ",                                                      // trailing blank
      "gB  EtaH IGk B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A B",   // two blanks
      "gB EtaH I*k B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A B",    // not a digit
      "gB EtaH - B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A B",      // sign without digits
      "gB IAAAAAAAAAA IGk B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A B",  // 2^63
      "gB EtaH EAAAAA B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC A A B",      // mode 2^32
      "gB EtaH IGk B A A A EAAA BAA gA BlU/EA BlU/EB BlU/EC CAAAAA A B",    // LinkFI 2^31
  };
  struct stat st;
  int32_t link;
  // Each text breaks one rule: exactly 16 fields, single blanks between them, valid digits, and a
  // value that fits its field. The limits depend on the field: "EAAAAA" is 4 * 64^5 = 2^32, which
  // would fit a size but not a 32-bit mode.
  for (const std::string& text : bad) {
    EXPECT_FALSE(decode_stat(text.c_str(), &st, &link)) << text;
  }
  // A refused text yields 0, the same result as a good text whose link index is "A".
  EXPECT_EQ(decode_LinkFI(bad[1].c_str(), &st), 0);
}

TEST(LStat, ModeText) {
  struct Case {
    mode_t mode;
    const char* text;
  } cases[] = {{S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
               {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 02644, "-rw-r-Sr--"}, {S_IFDIR | 01777, "drwxrwxrwt"},
               {S_IFIFO | 0600, "prw-------"}, {S_IFCHR | 0620, "crw--w----"}, {S_IFBLK | 0660, "brw-rw----"},
               {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFDIR | 01000, "d--------T"}};
  char buf[16];
  for (const Case& c : cases) {
    // The set-id and sticky bits share the column of the execute bit: a small letter means execute
    // is also set, a capital that it is not. So 04755 shows "rws", while 02644 shows "r-S" for the
    // group.
    EXPECT_STREQ(encode_mode(c.mode, buf), c.text);
  }
}

TEST(Names, ValidityRules) {
  POOLMEM* msg = get_pool_memory(PM_EMSG);
  // The longest accepted name has 127 characters; the table below refuses 128.
  for (const std::string& ok : {std::string("a"), std::string("Tape-1_x.y:z"), std::string("My Client"),
                                std::string(127, 'n')}) {
    EXPECT_TRUE(is_name_valid(ok.c_str(), msg)) << ok;
    EXPECT_TRUE(is_name_valid(ok.c_str())) << ok;
  }
  struct Case {
    std::string name;
    const char* reason;
  } bad[] = {
      {"", "Name must be at least one character long."},
      {std::string(128, 'n'), "Name too long."},
      {"a/b", "Illegal character \"/\" in name."},
      {"a\"b", "Illegal character \"\"\" in name."},
      {"tab\t", "Illegal character 0x09 in name."},
      {"caf\xc3\xa9", "Illegal character 0xc3 in name."},
      {"x;rm", "Illegal character \";\" in name."},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(is_name_valid(c.name.c_str(), msg)) << c.name;
    // The message names the first illegal byte, quoted if printable and in hex otherwise. An
    // accented letter in UTF-8 is therefore reported by its first byte, 0xc3.
    EXPECT_STREQ(msg, c.reason);
    // The form without a message buffer must reach the same verdict.
    EXPECT_FALSE(is_name_valid(c.name.c_str()));
  }
  free_pool_memory(msg);
}

TEST(SessionKey, ThirtyTwoUppercaseHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    char key[SESSION_KEY_SIZE];
    ASSERT_TRUE(make_session_key(key, nullptr, 1));
    ASSERT_EQ(strlen(key), 32u);
    // Having 32 leading characters from this set in a text of length 32 means that no other
    // character occurs.
    EXPECT_EQ(strspn(key, "0123456789ABCDEF"), 32u) << key;
    seen.insert(key);
  }
  // A set drops repeats, so 20 entries after 20 rounds prove that no key came twice.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Patterns, RegexAndWildcards) {
  regex_t re;
  ASSERT_EQ(b_regcomp(&re, "\\.(mp3|avi)$", 2), 0);
  regmatch_t m[30];
  // The pattern is in lower case and the name ends in "MP3", so a match means case is ignored. It
  // starts at the dot, at offset 11 behind "/music/song".
  EXPECT_EQ(b_regexec(&re, "/music/song.MP3", 30, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 11);
  EXPECT_EQ(b_regexec(&re, "/music/song.mp4", 30, m, 0), REG_NOMATCH);
  // The compiled pattern is released before re is used again. The second compile fails, and re
  // then only goes to b_regerror for the message.
  b_regfree(&re);
  int rc = b_regcomp(&re, "(unclosed", 2);
  ASSERT_NE(rc, 0);
  char err[200];
  b_regerror(rc, &re, err, sizeof err);
  EXPECT_GT(strlen(err), 0u);

  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } wild[] = {{"*.conf", "etc/a.conf", true}, {"tape?", "tape1", true}, {"tape?", "tape12", false},
              {"[ab]x", "cx", false},         {"Job*", "Job.2026", true}, {"*", ".hidden", true}};
  for (const Case& c : wild) {
    // fnmatch returns 0 for a match. With no flags set, "*" also crosses a slash and matches a
    // leading dot, as "etc/a.conf" and ".hidden" show.
    EXPECT_EQ(fnmatch(c.pattern, c.name, 0) == 0, c.match) << c.pattern << " " << c.name;
  }
}

}  // namespace
