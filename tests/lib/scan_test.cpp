// Bounded scanning of protocol lines and splitting of command lines.
#include "lib/scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Checks a bounded scanner for protocol lines and a splitter for command lines, mostly with tables
// of inputs and expected results. The scanner cases pin down its return value: the number of
// fields stored before the first mismatch, or -1 for a format it refuses. The splitter cases reuse
// one pool buffer, argc and the argk and argv arrays, so each result is compared before the next
// call overwrites it. The last test covers helpers that advance the caller's pointer and one that
// trims text in place.
TEST(Bsscanf, WordsAreBoundedByTheirWidth) {
  char name[128];
  EXPECT_EQ(bsscanf("Hello dir1 calling\n", "Hello %127s calling\n", name), 1);
  EXPECT_STREQ(name, "dir1");
  // 127 characters plus the closing zero fill name[128] exactly, so this is the longest word the
  // buffer can take.
  std::string longest(127, 'n');
  EXPECT_EQ(bsscanf(("Hello " + longest + " calling\n").c_str(), "Hello %127s calling\n", name), 1);
  EXPECT_EQ(std::string(name), longest);
  // Emptied first, so the check after the call shows that a word of 128 characters is not stored
  // cut to 127.
  name[0] = '\0';
  EXPECT_EQ(bsscanf(("Hello " + longest + "x calling\n").c_str(), "Hello %127s calling\n", name), 0);
  EXPECT_STREQ(name, "");
  char type[21];
  EXPECT_EQ(bsscanf("Jmsg Job=x", "%020s Job=%127s ", type, name), 2);
  EXPECT_STREQ(type, "Jmsg");
  // The word has 21 letters, one over the width. The scan stops there, so Job is not stored either
  // and the count is 0.
  EXPECT_EQ(bsscanf("abcdefghijklmnopqrstu Job=x", "%020s Job=%127s ", type, name), 0);
  // A %s without width is refused outright.
  EXPECT_EQ(bsscanf("VolName=v", "VolName=%s", name), -1);
}

TEST(Bsscanf, NumbersAreCheckedAgainstTheirType) {
  int d = 0;
  unsigned u = 0;
  long l = 0;
  long long ll = 0;
  unsigned long long ull = 0;
  // Apart from x1, each row sits at a limit of its type or one past it: 4294967295 fits %u and
  // gives 1, 4294967296 gives 0. The %ld rows need a 64-bit long.
  struct Case {
    const char* line;
    const char* fmt;
    int want;
  } cases[] = {
      {"2147483647", "%d", 1},          {"-2147483648", "%d", 1},       {"2147483648", "%d", 0},
      {"4294967295", "%u", 1},          {"4294967296", "%u", 0},        {"-1", "%u", 0},
      {"x1", "%d", 0},                  {"9223372036854775807", "%ld", 1}, {"-9223372036854775809", "%ld", 0},
      {"-9223372036854775808", "%lld", 1}, {"18446744073709551615", "%llu", 1}, {"18446744073709551616", "%llu", 0},
  };
  for (const Case& c : cases) {
    int got;
    std::string f = c.fmt;
    // The call is variadic, so the pointer must have exactly the type its conversion names; hence
    // one branch per format.
    if (f == "%d") got = bsscanf(c.line, "%d", &d);
    else if (f == "%u") got = bsscanf(c.line, "%u", &u);
    else if (f == "%ld") got = bsscanf(c.line, "%ld", &l);
    else if (f == "%lld") got = bsscanf(c.line, "%lld", &ll);
    else got = bsscanf(c.line, "%llu", &ull);
    EXPECT_EQ(got, c.want) << c.line << " " << c.fmt;
  }
  // The table checks only counts, so the stored values are checked here. The minimum is the
  // delicate one, as its magnitude does not fit the signed type.
  EXPECT_EQ(bsscanf("-2147483648", "%d", &d), 1);
  EXPECT_EQ(d, INT_MIN);
  EXPECT_EQ(bsscanf("-9223372036854775808", "%lld", &ll), 1);
  EXPECT_EQ(ll, LLONG_MIN);
  EXPECT_EQ(bsscanf("18446744073709551615", "%llu", &ull), 1);
  EXPECT_EQ(ull, ULLONG_MAX);
}

TEST(Bsscanf, ProtocolLinesWithBlankRunsAndStops) {
  char job[128], pool[128], media[128];
  int index = 0;
  EXPECT_EQ(bsscanf("CatReq Job=j.1 FindMedia=1 pool_name=Default media_type=File\n",
                    "CatReq Job=%127s FindMedia=%d pool_name=%127s media_type=%127s\n", job, &index, pool, media),
            4);
  EXPECT_STREQ(job, "j.1");
  EXPECT_EQ(index, 1);
  EXPECT_STREQ(media, "File");
  unsigned first = 0, last = 0;
  // The format has two blanks where the line has one, and they still match. The Jmsg line below
  // tries the reverse, three blanks against one, with unread text after the last field.
  EXPECT_EQ(bsscanf("CatReq Job=j CreateJobMedia FirstIndex=1 LastIndex=9",
                    "CatReq Job=%127s CreateJobMedia  FirstIndex=%u LastIndex=%u", job, &first, &last),
            3);
  EXPECT_EQ(last, 9u);
  int type = 0, level = 0;
  EXPECT_EQ(bsscanf("Jmsg   Job=x   type=4 level=0 text", "Jmsg Job=%127s type=%d level=%d", job, &type, &level), 3);
  EXPECT_EQ(type, 4);
  // The scan stops at the first field that does not match.
  EXPECT_EQ(bsscanf("Jmsg Job=x type=abc level=0", "Jmsg Job=%127s type=%d level=%d", job, &type, &level), 1);
  EXPECT_EQ(bsscanf("3000 OK", "3001 OK"), 0);
  // Empty input gives 0, where the C library's sscanf would return EOF.
  EXPECT_EQ(bsscanf("", "%d", &type), 0);
  long fi = 0;
  int stream = 0;
  char opts[101];
  EXPECT_EQ(bsscanf("12 5 pinsug5", "%ld %d %100s", &fi, &stream, opts), 3);
  EXPECT_EQ(fi, 12);
  EXPECT_STREQ(opts, "pinsug5");
  // The %% matches a literal percent sign and is not counted as a field.
  EXPECT_EQ(bsscanf("100%", "%d%%", &type), 1);
  EXPECT_EQ(bsscanf("1", "%x", &type), -1);
}

// One expected word. Null and empty values differ: "yes" has a null value, "where=" an empty one.
struct Arg {
  std::string key;
  const char* value;  // null: no value
};

// The count is asserted first because want is indexed by argc. A failed assertion leaves only this
// function, and the calling test goes on.
void expect_args(int argc, char** argk, char** argv, const std::vector<Arg>& want) {
  ASSERT_EQ(argc, int(want.size()));
  for (int i = 0; i < argc; i++) {
    EXPECT_EQ(std::string(argk[i]), want[i].key) << i;
    if (want[i].value == nullptr) {
      EXPECT_EQ(argv[i], nullptr) << i;
    } else {
      ASSERT_NE(argv[i], nullptr) << i;
      EXPECT_STREQ(argv[i], want[i].value) << i;
    }
  }
}

TEST(ParseArgs, KeywordsValuesAndQuotes) {
  POOLMEM* args = get_pool_memory(PM_FNAME);
  char* argk[30];
  char* argv[30];
  int argc = -1;
  // Quotes decide where a word splits: "a=b" in quotes stays one key without a value, while a=b=c
  // splits at its first equals sign into a and b=c.
  struct Case {
    const char* cmd;
    std::vector<Arg> want;
  } cases[] = {
      {"run job=\"My Job\" level=Full yes\n", {{"run", nullptr}, {"job", "My Job"}, {"level", "Full"}, {"yes", nullptr}}},
      {"   ", {}},
      {"\"a=b\" where= x=\"\"", {{"a=b", nullptr}, {"where", ""}, {"x", ""}}},
      {"mark \"file with blanks\" a=b=c", {{"mark", nullptr}, {"file with blanks", nullptr}, {"a", "b=c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_TRUE(parse_args(c.cmd, args, &argc, argk, argv, 30));
    expect_args(argc, argk, argv, c.want);
  }
  EXPECT_FALSE(parse_args("a \"b", args, &argc, argk, argv, 30));
  std::string many;
  // 31 words for 30 slots: the call fails, and argc stops at 30.
  for (int i = 0; i < 31; i++) {
    many += "w" + std::to_string(i) + " ";
  }
  EXPECT_FALSE(parse_args(many.c_str(), args, &argc, argk, argv, 30));
  EXPECT_EQ(argc, 30);
  // This variant removes quotes but does not split at the equals sign, so a=b stays a key with a
  // null value.
  EXPECT_TRUE(parse_args_only("mark a=b \"c d\"", args, &argc, argk, argv, 30));
  expect_args(argc, argk, argv, {{"mark", nullptr}, {"a=b", nullptr}, {"c d", nullptr}});
  free_pool_memory(args);
}

TEST(SkipAndStrip, Table) {
  char text[] = "  abc  def";
  char* p = text;
  EXPECT_TRUE(skip_spaces(&p));
  EXPECT_STREQ(p, "abc  def");
  EXPECT_TRUE(skip_nonspaces(&p));
  EXPECT_STREQ(p, "  def");
  EXPECT_TRUE(skip_spaces(&p));
  // The return value tells whether text is left: the pointer has moved past "def" to the closing
  // zero, so the result is false.
  EXPECT_FALSE(skip_nonspaces(&p));
  EXPECT_STREQ(p, "");
  char* none = nullptr;
  EXPECT_FALSE(skip_spaces(&none));
  EXPECT_EQ(none, nullptr);
  const char* cp = "x y";
  EXPECT_TRUE(skip_nonspaces(&cp));
  EXPECT_STREQ(cp, " y");

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abc \t\r\n", "abc"}, {"", ""}, {" \n", ""}, {"a b", "a b"}};
  for (const Case& c : cases) {
    std::string s = c.in;
    // The trimming writes into the string's own buffer and leaves its size() unchanged, so the
    // result is compared as a C string.
    strip_trailing_junk(s.data());
    EXPECT_STREQ(s.c_str(), c.out);
  }
}

}  // namespace
