// Tests of the resource parser, the registry and the shared store routines,
// through a small two-kind table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "lib/alist.h"
#include "lib/mem_pool.h"
#include "lib/parse_conf.h"
#include "lib/smartall.h"
#include "lib/store_routines.h"
#include "fuzz/conf_fuzz_input.h"
#include "tests/lib/conf_test_util.h"

using conf_test::errors;
using conf_test::first_error;
using conf_test::parse_text;

namespace {

// Parses configuration text against a small schema of two resource kinds and checks what ends up
// in the registry. The item tables tie each keyword to a store routine and an address inside the
// static res_all, so a resource is first gathered there. The save callback then copies it to a
// heap record in pass 1, and in pass 2 adds the references and lists to that same record. Tests
// look records up by name, so the tables must be installed before a parse, and the fixture frees
// the registry afterwards.
enum { T_WIDGET = 501, T_GADGET = 502 };

// hdr has to stay the first member: the save and free callbacks cast between RES* and GADGET*,
// which works only while both share one address.
struct GADGET {
  RES hdr;
  char* text;
};

// Has a field for each value type the tests store. The record owns its strings and its two lists,
// while gadget only points at a record that the registry holds and frees with its own kind.
struct WIDGET {
  RES hdr;
  uint32_t count;
  int32_t offset;
  uint64_t size;
  int64_t period;
  // Shared by two store_bit rows: "fast" owns mask 0x4 and "loud" owns 0x8, so storing one must
  // leave the other's bit alone.
  uint32_t flags;
  bool enabled;
  // Holds the digest as hex text, not the password that was written in the file.
  char* password;
  int32_t label;
  GADGET* gadget;
  alist* gadgets;
  alist* notes;
  char* path;
};

// Each member begins with a RES, so hdr can be read whichever kind is being gathered, and the
// union is large enough for the bigger of the two.
union TEST_RES {
  RES hdr;
  WIDGET w;
  GADGET g;
};
// The one scratch record for every resource of a parse. It starts zeroed as a static object, and
// save_test_resource zeroes it again after each resource it accepts.
TEST_RES res_all;

// Keywords stand in lower case without spaces, which is the form "Maximum Size" is matched
// against. The fourth column is the bit mask for store_bit and the wanted kind for the two
// resource references. The last column counts as a default only with RI_HAS_DEFAULT, as with
// count's 7. A row's index is also its bit number in items_present, and the row with a null
// keyword ends the loop in save_test_resource.
RES_ITEM widget_items[] = {
    {"name", store_name, &res_all.w.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &res_all.w.hdr.description, 0, 0, 0},
    {"count", store_pint, &res_all.w.count, 0, RI_HAS_DEFAULT, 7},
    {"offset", store_int, &res_all.w.offset, 0, 0, 0},
    {"maximumsize", store_size, &res_all.w.size, 0, 0, 0},
    {"period", store_time, &res_all.w.period, 0, RI_HAS_DEFAULT, 60},
    {"fast", store_bit, &res_all.w.flags, 0x4, RI_HAS_DEFAULT, 1},
    {"loud", store_bit, &res_all.w.flags, 0x8, RI_HAS_DEFAULT, 0},
    {"enabled", store_bool, &res_all.w.enabled, 0, RI_HAS_DEFAULT, 1},
    {"password", store_password, &res_all.w.password, 0, 0, 0},
    {"labeltype", store_label, &res_all.w.label, 0, 0, 0},
    {"gadget", store_res, &res_all.w.gadget, T_GADGET, 0, 0},
    {"gadgets", store_alist_res, &res_all.w.gadgets, T_GADGET, 0, 0},
    {"note", store_alist_str, &res_all.w.notes, 0, 0, 0},
    {"path", store_dir, &res_all.w.path, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Both rows are required, so a gadget without text gets as far as its closing brace and is refused
// there.
RES_ITEM gadget_items[] = {
    {"name", store_name, &res_all.g.hdr.name, 0, RI_REQUIRED, 0},
    {"text", store_str, &res_all.g.text, 0, RI_REQUIRED, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

const RES_KIND_ENTRY kinds[] = {
    {"widget", widget_items, T_WIDGET},
    {"gadget", gadget_items, T_GADGET},
    {nullptr, nullptr, 0},
};

// Frees a whole chain, not one record: it follows next until null, so a null head is simply no
// work. All records of the chain must be of the given type, since that decides which cast is used.
void free_test_resource(RES* res, int type) {
  while (res) {
    // Taken before the frees below, because the link lives inside the record that bfree(res)
    // releases.
    RES* next = res->next;
    if (type == T_WIDGET) {
      WIDGET* w = (WIDGET*)res;
      // The gadget pointer is left out on purpose: its target is in the gadget chain, and freeing
      // it here would release that record twice.
      bfree(w->password);
      delete w->gadgets;
      delete w->notes;
      bfree(w->path);
    } else {
      bfree(((GADGET*)res)->text);
    }
    bfree(res->name);
    bfree(res->description);
    bfree(res);
    res = next;
  }
}

// Called with a complete resource in res_all, once per pass. Returning false after scan_err2
// refuses the resource; on success the scratch record is empty again for the next one.
bool save_test_resource(LEX* lc, int type, RES_ITEM* items, int pass) {
  for (int i = 0; items[i].keyword; i++) {
    // Bit i stands for row i of the table. For a gadget with only a name, bit 1 is clear and row 1
    // is required, so the message names "text".
    if ((items[i].flags & RI_REQUIRED) && !res_bit_is_set(i, res_all.hdr.items_present)) {
      scan_err2(lc, "%s item is required in %s resource, but not found.\n", items[i].keyword,
                res_to_str(type));
      return false;
    }
  }
  size_t size = type == T_WIDGET ? sizeof(WIDGET) : sizeof(GADGET);
  if (pass == 1) {
    // Looked up only in pass 1. In pass 2 the name is already registered by the first pass, so the
    // same test would refuse every resource.
    if (GetResWithName(type, res_all.hdr.name)) {
      scan_err2(lc, "Attempt to define second %s resource named \"%s\" is not permitted.\n",
                res_to_str(type), res_all.hdr.name);
      return false;
    }
    RES* res = (RES*)bmalloc(size);
    // A shallow copy: the strings now belong to the heap record. That is why the scratch record is
    // zeroed below without freeing them.
    memcpy(res, &res_all, size);
    append_resource(type, res);
  } else {
    // Finds the record made in pass 1. References and lists are taken over only now, when the
    // resources of the file have all been registered and a name can be resolved wherever it was
    // defined.
    RES* res = GetResWithName(type, res_all.hdr.name);
    if (type == T_WIDGET) {
      WIDGET* w = (WIDGET*)res;
      w->gadget = res_all.w.gadget;
      w->gadgets = res_all.w.gadgets;
      w->notes = res_all.w.notes;
    }
    // The record from pass 1 keeps its own name, so the one gathered in this pass has served its
    // purpose after the lookup.
    bfree(res_all.hdr.name);
    bfree(res_all.hdr.description);
  }
  // Clears pointers that now belong to the heap record, along with the items_present bits. Left in
  // place, they would look like values already given for the next resource. Only this kind's size
  // is cleared, as its items reach no further.
  memset(&res_all, 0, size);
  return true;
}

// Writes nothing, as no test here looks at dumped resources; it fills the callback's place in the
// table.
void dump_test_resource(int type, RES* res, RES_SENDIT sendit, void* ctx) {}

// Bundles schema, scratch record and callbacks for the parser. The address of hdr is also the
// address of the whole union, which is why it goes together with sizeof(res_all).
const RES_TABLES test_tables = {
    kinds, T_WIDGET, T_GADGET, &res_all.hdr, sizeof(res_all),
    save_test_resource, free_test_resource, dump_test_resource, nullptr, nullptr,
};

// Installs the tables before each test and empties the registry after it, so no resource outlives
// its test.
class ParseConfTest : public ::testing::Test {
 protected:
  void SetUp() override { set_res_tables(&test_tables); }
  void TearDown() override { free_config_resources(); }
  // Gives null when no widget has that exact name. The cast relies on hdr being the first member.
  static WIDGET* widget(const char* name) { return (WIDGET*)GetResWithName(T_WIDGET, name); }
};

// Both spellings of the size keyword must reach the "maximumsize" row, whatever their case and
// spacing, and the gadget shows that the kind name is matched the same way.
TEST_F(ParseConfTest, KeywordsMatchInAnyCaseAndAsSeveralWords) {
  ASSERT_TRUE(parse_text(
      "WIDGET {\n"
      "  NAME = \"Big Widget\"\n"
      "  Maximum Size = 10 MB\n"
      "  maximum   size = 20MB\n"
      "  Count = 3\n"
      "}\n"
      "Gadget { name = g1\n text = hello\n"
      "}\n"))
      << first_error();
  WIDGET* w = widget("Big Widget");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->count, 3u);
  // A directive given twice: the second value wins.
  EXPECT_EQ(w->size, 20u * 1000 * 1000);
  // Resource names are case-sensitive.
  EXPECT_EQ(widget("big widget"), nullptr);
  EXPECT_NE(GetResWithName(T_GADGET, "g1"), nullptr);
}

// Every spelling must give the same numbers as the first one. The registry is replaced by each
// successful parse, so the name "w" can be used again without counting as a duplicate.
TEST_F(ParseConfTest, ValuesWrittenAsSeveralWordsConvertLikeOneWord) {
  struct Case {
    const char* size_text;
    const char* time_text;
  };
  const Case cases[] = {
      {"10 MB", "1 day 2 hours"},
      {"10MB", "1day2hours"},
      {"10   mb", "1 days 2hours"},
  };
  uint64_t first_size = 0;
  int64_t first_time = 0;
  for (const Case& c : cases) {
    std::string text = std::string("widget {\n name = w\n maximum size = ") + c.size_text +
                       "\n period = " + c.time_text + "\n}\n";
    ASSERT_TRUE(parse_text(text)) << c.size_text << ": " << first_error();
    WIDGET* w = widget("w");
    ASSERT_NE(w, nullptr);
    // A size of 0 marks the first case, whose results become the reference. Its period is also
    // checked outright: 1 day 2 hours is 24 + 2 = 26 hours, or 93600 seconds.
    if (first_size == 0) {
      first_size = w->size;
      first_time = w->period;
      EXPECT_EQ(first_time, 26 * 3600);
    }
    EXPECT_EQ(w->size, first_size) << c.size_text;
    EXPECT_EQ(w->period, first_time) << c.time_text;
  }
}

// A "}" after a size or a duration on the same line still closes the resource.
TEST_F(ParseConfTest, BraceAfterSizeOrTimeOnTheSameLineClosesTheResource) {
  // Both numbers are checked in each case, so the one not written shows its unset value: 0 for the
  // size, the default 60 for the period. The sizes also show the two scales, MB counting 1000 *
  // 1000 and k counting 1024.
  struct Case {
    const char* directive;
    uint64_t size;
    int64_t period;
  };
  const Case cases[] = {
      {"period = 1 day }", 0, 86400},
      {"period = 1day }", 0, 86400},
      {"period = 2 hours}", 0, 7200},
      {"maximum size = 10 MB }", 10u * 1000 * 1000, 60},
      {"maximum size = 5k }", 5u * 1024, 60},
  };
  for (const Case& c : cases) {
    // The gadget after the widget is the real probe. If the value swallowed the brace, "gadget"
    // would be read as a keyword inside the widget and the parse would fail.
    std::string text = std::string("widget { name = w\n ") + c.directive +
                       "\ngadget { name = g\n text = t\n}\n";
    ASSERT_TRUE(parse_text(text)) << c.directive << ": " << first_error();
    WIDGET* w = widget("w");
    ASSERT_NE(w, nullptr) << c.directive;
    EXPECT_EQ(w->size, c.size) << c.directive;
    EXPECT_EQ(w->period, c.period) << c.directive;
    EXPECT_NE(GetResWithName(T_GADGET, "g"), nullptr) << c.directive;
  }
}

TEST_F(ParseConfTest, DefaultsApplyAndZeroDefaultsStayClear) {
  ASSERT_TRUE(parse_text("widget {\n name = w\n}\n")) << first_error();
  WIDGET* w = widget("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->count, 7u);
  EXPECT_EQ(w->period, 60);
  EXPECT_EQ(w->flags, 0x4u);  // "fast" defaults on, "loud" has a 0 default
  EXPECT_TRUE(w->enabled);
  // The save callback sets neither of these header fields, so the values must come from the
  // library.
  EXPECT_EQ(w->hdr.ref_count, 1);
  EXPECT_EQ(w->hdr.res_type, T_WIDGET);
}

// Gives nearly every item a value that differs from its default, so a routine that stored nothing
// would be noticed.
TEST_F(ParseConfTest, StoreRoutinesKeepWhatTheyRead) {
  ASSERT_TRUE(parse_text(
      "gadget { name = g1\n text = one\n }\n"
      "gadget { name = g2\n text = two\n }\n"
      "widget {\n"
      "  name = w\n"
      "  description = \"a widget\"\n"
      "  offset = -12\n"
      "  fast = no\n"
      "  loud = YES\n"
      "  enabled = false\n"
      "  password = \"secret\"\n"
      "  label type = ANSI\n"
      "  gadget = g2\n"
      "  gadgets = g1 ,g2\n"
      "  gadgets = g1\n"
      "  note = \"first note\"\n"
      "  note = second\n"
      "  path = \"|/bin/prog $HOME\"\n"
      "}\n"))
      << first_error();
  WIDGET* w = widget("w");
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->hdr.description, "a widget");
  EXPECT_EQ(w->offset, -12);
  // "fast = no" has to clear the 0x4 set by its default and "loud = YES" adds 0x8, which leaves
  // 0x8 alone.
  EXPECT_EQ(w->flags, 0x8u);
  EXPECT_FALSE(w->enabled);
  // Only the digest is kept: md5("secret").
  EXPECT_STREQ(w->password, "5eb65d433a752f20d1da4eb86c784c8a");
  EXPECT_EQ(w->label, LABEL_ANSI);
  // Compares addresses: the reference must be the registered record itself, not a copy.
  EXPECT_EQ(w->gadget, (GADGET*)GetResWithName(T_GADGET, "g2"));
  ASSERT_NE(w->gadgets, nullptr);
  // The second "gadgets" line adds to the list instead of replacing it, and repeats are kept: g1,
  // g2, then g1 again makes three.
  ASSERT_EQ(w->gadgets->size(), 3);
  EXPECT_STREQ(((RES*)w->gadgets->get(0))->name, "g1");
  EXPECT_STREQ(((RES*)w->gadgets->get(1))->name, "g2");
  EXPECT_STREQ(((RES*)w->gadgets->get(2))->name, "g1");
  ASSERT_NE(w->notes, nullptr);
  ASSERT_EQ(w->notes->size(), 2);
  EXPECT_STREQ((char*)w->notes->get(0), "first note");
  // A program to run is stored as written.
  EXPECT_STREQ(w->path, "|/bin/prog $HOME");
}

TEST_F(ParseConfTest, PathsAreExpandedButNeverRunCommands) {
  setenv("WYVORN_CONF_TEST_DIR", "/srv/backup", 1);
  ASSERT_TRUE(parse_text("widget {\n name = w\n path = \"$WYVORN_CONF_TEST_DIR/work\"\n}\n"))
      << first_error();
  EXPECT_STREQ(widget("w")->path, "/srv/backup/work");
  // Refused at parse time. The quotes around the path do not protect it, since the text inside
  // them is still expanded.
  EXPECT_FALSE(parse_text("widget {\n name = w\n path = \"/tmp/$(touch /tmp/x)\"\n}\n"));
  EXPECT_NE(first_error().find("command substitution is not allowed"), std::string::npos)
      << first_error();
  // A value that expands to several words (or none) is refused, not kept as written.
  setenv("WYVORN_CONF_TEST_SPACED", "/srv/my backups", 1);
  // Must really be unset, or the zero-word case below would depend on the environment the tests
  // run in.
  unsetenv("WYVORN_CONF_TEST_UNSET");
  struct Case {
    const char* path;
    const char* reason;
  } cases[] = {
      {"$WYVORN_CONF_TEST_SPACED/work", "it expands to 2 words, not to one path"},
      {"$WYVORN_CONF_TEST_UNSET", "it expands to 0 words, not to one path"},
  };
  // Words are counted after expansion: the space in "/srv/my backups" splits the first path in
  // two, and an unset variable standing alone leaves none.
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_text(std::string("widget {\n name = w\n path = \"") + c.path + "\"\n}\n")) << c.path;
    EXPECT_NE(first_error().find(std::string("Cannot expand \"") + c.path + "\": " + c.reason), std::string::npos)
        << first_error();
  }
  // The same unset variable is fine as part of a word: "/srv/x" remains, which is still exactly
  // one word.
  ASSERT_TRUE(parse_text("widget {\n name = w\n path = \"/srv/x$WYVORN_CONF_TEST_UNSET\"\n}\n")) << first_error();
  EXPECT_STREQ(widget("w")->path, "/srv/x");
}

TEST_F(ParseConfTest, EmptyPasswordStoresTheDigestOfNothing) {
  ASSERT_TRUE(parse_text("widget {\n name = w\n password = \"\"\n}\n")) << first_error();
  EXPECT_STREQ(widget("w")->password, "d47674ac2c7e54972b55dccb0338e717");
}

TEST_F(ParseConfTest, BlankFileParsesEmpty) {
  ASSERT_TRUE(parse_text("\n\n   \n# only a comment\n\n")) << first_error();
  // A null second argument asks for the first record of the kind, so null back means the chain is
  // empty.
  EXPECT_EQ(GetNextRes(T_WIDGET, nullptr), nullptr);
  EXPECT_EQ(GetNextRes(T_GADGET, nullptr), nullptr);
}

// Every malformed file gives one message naming its line and fails the
// parse without keeping any resource.
TEST_F(ParseConfTest, MalformedFilesFailWithOneMessageAtTheirLine) {
  // A line of 0 means the line is not compared, as in the case that runs into the end of the file.
  struct Case {
    const char* text;
    const char* message;  // a part of the first message
    int line;
  };
  const Case cases[] = {
      {"widget\n name = w\n{\n}\n", "not in resource definition: name", 2},
      {"widget {\n name = w\n {\n count = 1\n }\n}\n", "not in resource definition: count", 4},
      {"gadget {\n name = g\n text = t\nwidget {\n name = w\n}\n", "Keyword \"widget\" not permitted", 4},
      {"widget {\n name = w\n", "End of conf file reached with unclosed resource.", 0},
      {"gizmo {\n name = w\n}\n", "expected resource name, got: gizmo", 1},
      {"widget {\n name = w\n colour = red\n}\n", "Keyword \"colour\" not permitted", 3},
      {"widget {\n name w\n}\n", "expected an equals, got: w", 2},
      {"widget {\n count = 3\n}\n", "Name not specified for resource", 3},
      {"widget {\n name = w\n name = v\n}\n", "Attempt to redefine name \"w\" to \"v\"", 3},
      {"widget {\n name = w\n enabled = maybe\n}\n", "Expect YES, NO, TRUE, or FALSE, got: maybe", 3},
      {"widget {\n name = w\n fast = maybe\n}\n", "Expect YES, NO, TRUE, or FALSE, got: maybe", 3},
      {"widget {\n name = w\n label type = tar\n}\n", "Expected a Tape Label keyword, got: tar", 3},
      {"widget {\n name = w\n maximum size = lots\n}\n", "expected a size number", 3},
      {"widget {\n name = w\n period = forever\n}\n", "expected a time period, got: forever", 3},
      {"widget {\n name = w\n period = =\n}\n", "expected a time period, got: =", 3},
      {"gadget {\n name = g\n}\n", "text item is required in gadget resource", 3},
      {"gadget {\n name = g\n text = a\n}\ngadget {\n name = g\n text = b\n}\n",
       "Attempt to define second gadget resource named \"g\"", 8},
      {"widget {\n name = w\n gadget = nosuch\n}\n",
       "Could not find config Resource nosuch referenced on line 3", 3},
      {"gadget { name = g1\n text = t\n}\nwidget {\n name = w\n gadgets = g1, nosuch\n}\n",
       "Could not find config Resource \"nosuch\"", 6},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_text(c.text)) << c.text;
    // One message exactly: the parser has to stop at the first fault and not report others that
    // follow from it.
    ASSERT_EQ(errors().size(), 1u) << c.text << " first: " << first_error();
    EXPECT_NE(errors()[0].message.find(c.message), std::string::npos)
        << c.text << " gave: " << errors()[0].message;
    if (c.line) {
      EXPECT_EQ(errors()[0].line, c.line) << c.text;
    }
    EXPECT_NE(errors()[0].file.find("test.conf"), std::string::npos);
    // Nothing of a failed parse is kept.
    EXPECT_EQ(GetNextRes(T_WIDGET, nullptr), nullptr) << c.text;
    EXPECT_EQ(GetNextRes(T_GADGET, nullptr), nullptr) << c.text;
  }
}

// A value written as more words than the store routine can join is refused, never cut
// to a shorter text that converts to another number.
TEST_F(ParseConfTest, OverlongJoinedValueIsRefusedNotCut) {
  std::string pairs;
  std::string zeros;
  for (int i = 0; i < 300; i++) {
    pairs += " 1 s";  // 300 seconds, 600 characters joined
    zeros += " 0 0";
  }
  struct Case {
    const char* directive;
    std::string value;
  };
  const Case cases[] = {
      {"period", pairs},
      {"maximum size", zeros + " 1 k"},  // 1024, 602 characters joined
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    EXPECT_FALSE(parse_text(std::string("widget {\n name = w\n ") + c.directive + " =" + c.value +
                            "\n}\n"));
    ASSERT_EQ(errors().size(), 1u) << first_error();
    EXPECT_NE(errors()[0].message.find("value is too long"), std::string::npos) << first_error();
    EXPECT_EQ(errors()[0].line, 3);
  }
}

TEST_F(ParseConfTest, FailedReparseKeepsTheRegistryUntouched) {
  ASSERT_TRUE(parse_text("gadget {\n name = g\n text = kept\n}\n")) << first_error();
  RES* before = GetResWithName(T_GADGET, "g");
  ASSERT_NE(before, nullptr);

  // Gadget h is valid and comes first; the failure comes from the widget's unresolved reference.
  // So h has already been read when the parse is given up, and must be thrown away with it.
  EXPECT_FALSE(parse_text("gadget {\n name = h\n text = new\n}\nwidget {\n name = w\n gadget = nosuch\n}\n"));
  // The same address, not merely an equal record, because pointers held from the earlier parse
  // have to stay usable.
  EXPECT_EQ(GetResWithName(T_GADGET, "g"), before);
  EXPECT_STREQ(((GADGET*)before)->text, "kept");
  EXPECT_EQ(GetResWithName(T_GADGET, "h"), nullptr);

  // A good parse replaces it.
  ASSERT_TRUE(parse_text("gadget {\n name = h\n text = new\n}\n")) << first_error();
  EXPECT_EQ(GetResWithName(T_GADGET, "g"), nullptr);
  EXPECT_NE(GetResWithName(T_GADGET, "h"), nullptr);
}

TEST_F(ParseConfTest, SavedHeadsComeBackAndTheLockIsReentrant) {
  ASSERT_TRUE(parse_text("gadget {\n name = g\n text = t\n}\n")) << first_error();
  LockRes();
  // Detaches the current resources and leaves an empty registry, so the lookup below must find
  // nothing until the saved heads are put back.
  RES** saved = save_config_resources();
  EXPECT_EQ(GetResWithName(T_GADGET, "g"), nullptr);  // takes the lock again
  restore_config_resources(saved);
  UnlockRes();
  EXPECT_NE(GetResWithName(T_GADGET, "g"), nullptr);

  int count = 0;
  GADGET* g;
  foreach_res(g, T_GADGET) { count++; }
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(res_to_str(T_GADGET), "gadget");
  EXPECT_STREQ(res_to_str(999), "***UNKNOWN***");
}

TEST_F(ParseConfTest, MissingFileIsReportedWithThePathTried) {
  // This test calls parse_config directly instead of going through parse_text, so it empties the
  // shared error list itself.
  errors().clear();
  EXPECT_FALSE(parse_config("/nonexistent/dir/x.conf", conf_test::record_error, 4));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].message.find("Cannot open config file \"/nonexistent/dir/x.conf\""),
            std::string::npos)
      << errors()[0].message;

  // A bare name that does not exist here is sought in the configuration folder.
  char path[1024];
  // Only a name without a slash is moved to the configuration folder; "sub/no-such-file.conf" has
  // one and comes back unchanged.
  find_config_file("no-such-file.conf", path, sizeof(path));
  EXPECT_EQ(std::string(path), std::string(WYVORN_SYSCONFDIR) + "/no-such-file.conf");
  find_config_file("sub/no-such-file.conf", path, sizeof(path));
  EXPECT_STREQ(path, "sub/no-such-file.conf");
}

// The configuration fuzz targets read "@" as an ordinary character: an input
// naming a fifo nobody writes (or a descriptor of the fuzzer) would hang the
// run, one naming a file would read it. A daemon's own file still includes.
TEST_F(ParseConfTest, FuzzInputIncludesNoOtherFileWhileADaemonsFileDoes) {
  conf_test::TempDir dir;
  const std::string other = dir.write("other.conf", "gadget {\n name = g\n text = included\n}\n");
  const std::string fifo = dir.path() + "/fifo";
  // Opening a fifo for reading blocks until a writer appears, so a parse that followed the "@"
  // would stop there.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {other, fifo}) {
    SCOPED_TRACE(target);
    const std::string input = "@" + target + "\n";
    std::atomic<bool> done{false};
    bool parsed = true;
    // Runs on its own thread so that this one can notice a hang. The result is read only after
    // join, which makes the plain bool parsed safe to share.
    std::thread parse([&] {
      parsed = conf_fuzz::parse_input(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      done = true;
    });
    // Waits at most 250 * 20 ms = 5 seconds, and leaves as soon as the parse is done.
    for (int i = 0; i < 250 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool hung = !done;
    if (hung) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go on
    parse.join();
    EXPECT_FALSE(hung) << "the parse waited for a writer of the fifo";
    EXPECT_FALSE(parsed);
    EXPECT_EQ(GetResWithName(T_GADGET, "g"), nullptr);
    free_config_resources();
  }
  // The contrast: the same "@" line through parse_text does include the file, so the refusals
  // above are due to the fuzz entry point and not to a bad file.
  ASSERT_TRUE(parse_text("@" + other + "\n")) << first_error();
  ASSERT_NE(GetResWithName(T_GADGET, "g"), nullptr);
  EXPECT_STREQ(((GADGET*)GetResWithName(T_GADGET, "g"))->text, "included");
}

}  // namespace

// Every way the registry is filled and emptied gives back all it took, the list heads
// included: after the pools' caches are closed no smart block is left over, and none
// that the registry made is still held.
TEST_F(ParseConfTest, RegistryLifecyclesLeaveNoBlocksBehind) {
  const char* good = "gadget {\n name = g\n text = t\n}\nwidget {\n name = w\n gadget = g\n}\n";
  const char* bad = "widget {\n name = w\n gadget = nosuch\n}\n";
  struct Case {
    const char* what;
    // A plain function pointer, which works because none of the lambdas captures anything; the two
    // texts are passed in instead.
    void (*run)(const char* good, const char* bad);
  };
  const Case cases[] = {
      {"parse then free", [](const char* g, const char*) {
         EXPECT_TRUE(parse_text(g));
         free_config_resources();
       }},
      {"a refused parse keeps the old registry, then free", [](const char* g, const char* b) {
         EXPECT_TRUE(parse_text(g));
         EXPECT_FALSE(parse_text(b));
         free_config_resources();
       }},
      {"save, parse anew, put the saved one back", [](const char* g, const char*) {
         EXPECT_TRUE(parse_text(g));
         RES** saved = save_config_resources();
         EXPECT_TRUE(parse_text(g));
         // The second parse's resources are current at this point and nothing else frees them, so
         // the counters balance only if restoring releases them.
         restore_config_resources(saved);
         free_config_resources();
       }},
      {"save, parse anew, free the saved one", [](const char* g, const char*) {
         EXPECT_TRUE(parse_text(g));
         // Whoever saves the heads owns them, and this call gives back both the resources and the
         // array of heads.
         free_saved_resources(save_config_resources());
         EXPECT_TRUE(parse_text(g));
         free_config_resources();
       }},
      {"a parse refused inside a resource of pass 1", [](const char*, const char*) {
         // Name and description have already been stored when "count = x" fails, so the strings of
         // a half-gathered resource must be freed too.
         EXPECT_FALSE(parse_text("widget {\n name = w\n description = d\n count = x\n}\n"));
         free_config_resources();
       }},
      {"save an empty registry", [](const char*, const char*) {
         free_saved_resources(save_config_resources());
         free_config_resources();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets the baseline. Buffers cached by the pools would count as held blocks, so the caches are
    // closed here and again before the comparison.
    free_config_resources();
    close_memory_pool();
    uint32_t blocks = sm_buffers.load();
    uint64_t bytes = sm_bytes.load();
    c.run(good, bad);
    close_memory_pool();
    EXPECT_EQ(sm_buffers.load(), blocks);
    EXPECT_EQ(sm_bytes.load(), bytes);
    // Nor is a block of the registry still held from before the case.
    testing::internal::CaptureStderr();
    // The counters show only changes since the baseline, so a block held from earlier would pass
    // them. The dump lists blocks still held, and the search looks for those made in
    // parse_conf.cpp.
    sm_dump(false);
    std::string held = testing::internal::GetCapturedStderr();
    EXPECT_EQ(held.find("parse_conf.cpp"), std::string::npos) << held;
  }
}
