// Tests of FileSet blocks: option letters, patterns and the digest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dird/dird_conf.h"
#include "dird/inc_conf.h"
#include "tests/lib/conf_test_util.h"

using conf_test::first_error;
using conf_test::parse_text;

namespace {

// Parses FileSet text and inspects the FILESET resources it leaves: option letters, pattern and
// name lists, MD5 digest, dumped form and error messages. The configuration tables are set up
// before each test parses, and the resources are freed after it. options_of wraps a few option
// lines in a complete FileSet and returns either the letters or the parser's message, so good and
// bad options go through one path. The other tests parse whole blocks themselves and look up the
// resulting FileSets by name.
class IncConfTest : public ::testing::Test {
 protected:
  void SetUp() override { init_dird_config_tables(); }
  void TearDown() override { free_config_resources(); }
  static FILESET* fileset(const char* name) {
    return (FILESET*)GetResWithName(DIR_RES_FILESET, name);
  }
  // The finished digest of a FileSet, as hex.
  static std::string digest(FILESET* fs) {
    // MD5Final changes the context it finishes, so it works on a copy: the resource stays as
    // parsed, and the digest of one FileSet can be taken repeatedly, as the test does with a.
    MD5Context copy = fs->md5_context;
    unsigned char d[16];
    MD5Final(d, &copy);
    // Sixteen bytes make 32 digits plus a terminator. Each snprintf writes two digits and a null,
    // which the next pair overwrites.
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
  }
  static std::string options_of(const char* options) {
    std::string text = std::string("FileSet {\n name = fs\n Include {\n  Options {\n") + options +
                       "  }\n  File = /etc\n }\n}\n";
    if (!parse_text(text)) return "error: " + first_error();
    FILESET* fs = fileset("fs");
    // The letters are copied into a string before the resources are freed, since opts belongs to
    // the FileSet. Freeing here leaves no earlier fs for the next row to find.
    std::string letters = fs->include_items[0]->options[0]->opts;
    free_config_resources();
    return letters;
  }
};

TEST_F(IncConfTest, OptionLettersInWrittenOrder) {
  struct Case {
    const char* options;
    const char* letters;
  };
  const Case cases[] = {
      {"compression = GZIP9\n", "Z9"},
      {"compression = gzip\n", "Z6"},
      {"signature = MD5\n signature = sha256\n", "MS2"},
      {"signature = SHA512\n", "S3"},
      {"verify = pins5\n", "Vpins5:"},
      {"onefs = no\n recurse = no\n sparse = yes\n hardlinks = no\n", "fhsH"},
      {"onefs = yes\n", "0"},
      {"replace = ifnewer\n readfifo = yes\n portable = yes\n mtimeonly = yes\n", "wrpm"},
      {"keepatime = yes\n exclude = yes\n aclsupport = yes\n ignorecase = yes\n", "keAi"},
      {"hfsplussupport = yes\n noatime = yes\n enhancedwild = yes\n", "RKW"},
      {"compression = gzip\n signature = md5\n", "Z6M"},
      // The letters are kept within 33 characters.
      {"verify = aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n signature = md5\n signature = sha1\n",
       "Vaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:M"},
      {"verify = aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n compression = gzip9\n",
       "Vaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:"},
  };
  // Letters come in the order written, with Z6 for a plain gzip and the verify letters closed by a
  // colon. The last two rows reach the limit: V, 30 letters, a colon and M make 33, so sha1 adds
  // nothing; V, 31 letters and a colon make 33 too, so gzip9 adds neither Z nor 9.
  for (const Case& c : cases) {
    EXPECT_EQ(options_of(c.options), c.letters) << c.options;
  }
}

TEST_F(IncConfTest, BadOptionsAreRefused) {
  struct Case {
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"compression = lzo\n", "Expected a FileSet option keyword, got:lzo:"},
      {"onefs = maybe\n", "Expected a FileSet option keyword, got:maybe:"},
      {"colour = red\n", "Keyword colour not permitted in this resource"},
      {"regex = \"a(\"\n", "Regex compile error"},
      {"signature md5\n", "expected an equals, got: md5"},
  };
  for (const Case& c : cases) {
    std::string got = options_of(c.options);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.options << ": " << got;
    // A refused FileSet must not stay behind half built: no resource of the type may be found
    // after the failure.
    EXPECT_EQ(GetNextRes(DIR_RES_FILESET, nullptr), nullptr);
  }
}

TEST_F(IncConfTest, PatternsGoToTheirLists) {
  ASSERT_TRUE(parse_text(
      "FileSet {\n name = fs\n Include {\n"
      "  Options {\n   wildfile = \"*.o\"\n   wildfile = \"/tmp/*.c\"\n   wild = \"*.x\"\n"
      "   wilddir = \"/proc\"\n   regex = \"^a.*$\"\n   regexdir = \"b+\"\n   regexfile = \"c?\"\n"
      "   fstype = ext4\n   drivetype = fixed\n   base = basejob\n   reader = \"/bin/r\"\n"
      "   writer = \"/bin/w\"\n   enhancedwild = yes\n  }\n"
      "  File = /etc\n  File = \"<include list\"\n  File = \"|/bin/list\"\n }\n"
      " Exclude {\n  Options {\n   exclude = yes\n  }\n  File = /etc/secret\n }\n}\n"))
      << first_error();
  FILESET* fs = fileset("fs");
  ASSERT_EQ(fs->num_includes, 1);
  ASSERT_EQ(fs->num_excludes, 1);
  EXPECT_TRUE(fs->include_blocks_seen);
  INCOPTS* fo = fs->include_items[0]->options[0];
  ASSERT_EQ(fo->wildbase->size(), 1);
  EXPECT_STREQ((char*)fo->wildbase->get(0), "*.o");
  ASSERT_EQ(fo->wildfile->size(), 1);
  EXPECT_STREQ((char*)fo->wildfile->get(0), "/tmp/*.c");
  EXPECT_EQ(fo->wild->size(), 1);
  EXPECT_EQ(fo->wilddir->size(), 1);
  EXPECT_EQ(fo->regex->size(), 1);
  EXPECT_EQ(fo->regexdir->size(), 1);
  EXPECT_EQ(fo->regexfile->size(), 1);
  EXPECT_STREQ((char*)fo->fstype->get(0), "ext4");
  EXPECT_STREQ((char*)fo->drivetype->get(0), "fixed");
  EXPECT_STREQ((char*)fo->base->get(0), "basejob");
  EXPECT_STREQ(fo->reader, "/bin/r");
  EXPECT_STREQ(fo->writer, "/bin/w");
  alist* names = fs->include_items[0]->names;
  // The list holds one entry for each File line, with < and | kept as the first character of the
  // name.
  ASSERT_EQ(names->size(), 3);
  EXPECT_STREQ((char*)names->get(1), "<include list");
  EXPECT_STREQ((char*)names->get(2), "|/bin/list");
  // An Options block inside an Exclude block is kept with it.
  ASSERT_EQ(fs->exclude_items[0]->num_options, 1);
  EXPECT_STREQ(fs->exclude_items[0]->options[0]->opts, "e");

  std::string shown;
  dird_dump_resource(-DIR_RES_FILESET, &fs->hdr, conf_test::collect, &shown);
  // The dump has a fixed order of its own, not the order written: enhancedwild ends the Options
  // block but its O line comes first, and the regex lines precede the wild ones. The exact
  // comparison fails on a moved line as well as on a changed one.
  EXPECT_EQ(shown,
            "FileSet: name=fs\n"
            "      O W\n"
            "      R ^a.*$\n"
            "      RD b+\n"
            "      RF c?\n"
            "      W *.x\n"
            "      WD /proc\n"
            "      WF /tmp/*.c\n"
            "      WB *.o\n"
            "      B basejob\n"
            "      X ext4\n"
            "      XD fixed\n"
            "      D /bin/r\n"
            "      T /bin/w\n"
            "      N\n"
            "      I /etc\n"
            "      I <include list\n"
            "      I |/bin/list\n"
            "      N\n"
            "      E /etc/secret\n"
            "      N\n");
}

TEST_F(IncConfTest, DigestFollowsFileLinesNotOptions) {
  ASSERT_TRUE(parse_text(
      "FileSet {\n name = a\n Include {\n  Options {\n   compression = gzip\n  }\n"
      "  File = /etc\n  File = \"/home/my files\"\n }\n}\n"
      "FileSet {\n name = b\n Include {\n  Options {\n   signature = md5\n  }\n"
      "  File = /etc\n  File = \"/home/my files\"\n }\n}\n"
      "FileSet {\n name = c\n Include {\n  File = \"/home/my files\"\n  File = /etc\n }\n}\n"
      "FileSet {\n name = d\n}\n"))
      << first_error();
  EXPECT_EQ(digest(fileset("a")), digest(fileset("b")));
  // c has the same two names as a in reverse, so the digest depends on their order too.
  EXPECT_NE(digest(fileset("a")), digest(fileset("c")));
  // md5 of the file lines as written, one after the other.
  EXPECT_EQ(digest(fileset("a")), "e7263e21053c23d8777c5eb3a743868b");
  EXPECT_FALSE(fileset("d")->have_md5);
  EXPECT_FALSE(fileset("d")->include_blocks_seen);
}

TEST_F(IncConfTest, FileLinesAndBlocksAreChecked) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {" Include {\n  File = c:\\\\windows\n }\n", "Backslash found"},
      {" Include = /etc\n", "Old style Include/Exclude not supported"},
      {" Include {\n  Flie = /etc\n }\n", "Keyword Flie not permitted in this resource"},
      {" Include {\n  File /etc\n }\n", "expected an equals, got: /etc"},
      {" Include {\n  Options = x\n }\n", "Expecting open brace. Got ="},
  };
  for (const Case& c : cases) {
    // A body closes every block it opens, and the name and last brace are added here, so the
    // refusal comes from the row's own lines.
    EXPECT_FALSE(parse_text(std::string("FileSet {\n name = fs\n") + c.body + "}\n")) << c.body;
    EXPECT_NE(first_error().find(c.message), std::string::npos) << c.body << ": " << first_error();
  }
  // The same name with a backslash is accepted when quoted.
  ASSERT_TRUE(parse_text("FileSet {\n name = fs\n Include {\n  File = \"c:\\\\windows\"\n }\n}\n"))
      << first_error();
  // Four backslashes in the source are two in the parsed text, and the quoted string turns those
  // into the one expected here.
  EXPECT_STREQ((char*)fileset("fs")->include_items[0]->names->get(0), "c:\\windows");
}

}  // namespace
