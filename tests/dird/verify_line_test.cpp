// Verify lines from the File daemon: every scan stays inside the message; the attribute text runs to the end of the
// message or to a null, and a name without its null is refused.
#include "dird/verify_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Scans `text` copied into a buffer of exactly its size, so that a read
// past the message is caught by the address sanitizer.
bool scan(const std::string& text, VerifyLine* line, int* fields) {
  std::vector<char> exact(text.begin(), text.end());
  char err[100];
  const bool ok = scan_verify_line(exact.empty() ? nullptr : exact.data(), (int32_t)exact.size(), line, fields, err,
                                   sizeof(err));
  // Point the results at the caller's copy: the buffer ends here.
  if (ok && line->fname) {
    line->fname = text.data() + (line->fname - exact.data());
    line->attr = text.data() + (line->attr - exact.data());
  }
  return ok;
}

std::string attr_text(const VerifyLine& line) { return std::string(line.attr, line.attr_len); }

TEST(VerifyLine, AttributeAndDigestLinesScanWithinTheMessage) {
  using namespace std::string_literals;
  VerifyLine line;
  int fields = 0;
  // The attribute text runs to the end of the message; a File daemon may end
  // it with a null, and send more after that null.
  for (const std::string& attr_line : {"7 1 pins5 /data/a b.txt\0P0A BAA"s, "7 1 pins5 /data/a b.txt\0P0A BAA\0"s,
                                       "7 1 pins5 /data/a b.txt\0P0A BAA\0more\0"s}) {
    SCOPED_TRACE(attr_line);
    ASSERT_TRUE(scan(attr_line, &line, &fields));
    EXPECT_EQ(line.file_index, 7);
    EXPECT_EQ(line.stream, 1);
    EXPECT_STREQ(line.word, "pins5");
    EXPECT_STREQ(line.fname, "/data/a b.txt");
    EXPECT_EQ(attr_text(line), "P0A BAA");
  }

  ASSERT_TRUE(scan("7 3 q83vEjRWeJq83vEjRWeJqw\n"s, &line, &fields));
  EXPECT_EQ(line.stream, 3);
  EXPECT_STREQ(line.word, "q83vEjRWeJq83vEjRWeJqw");
  EXPECT_EQ(line.fname, nullptr);
}

TEST(VerifyLine, MalformedLinesAreRefusedWithTheFieldsThatScanned) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    int fields;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"no stream", "7", 1},
      {"stream not a number", "7 x pins", 1},
      {"no third word", "7 1 ", 2},
      {"third word over 100 characters", "7 3 " + std::string(101, 'a'), 2},
      {"name without its null", "7 1 pins /data/a"s, 3},
      {"nothing after the null of the name", "7 1 pins /data/a\0"s, 3},
      {"empty attribute text before a null", "7 1 pins /data/a\0\0"s, 3},
      {"no blank before the name", "7 1 pins"s, 3},
  };
  for (const Case& c : cases) {
    VerifyLine line;
    int fields = -1;
    EXPECT_FALSE(scan(c.text, &line, &fields)) << c.what;
    EXPECT_EQ(fields, c.fields) << c.what;
  }
  VerifyLine line;
  int fields = 0;
  EXPECT_TRUE(scan("7 3 " + std::string(100, 'a'), &line, &fields)) << "a word of 100 characters is kept";
}

}  // namespace
