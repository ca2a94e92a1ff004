// Tests of label-format expansion: built-in variables, counters that wrap, environment lists, failures.
#include "dird/expand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dird/dir_jcr.h"
#include "dird/job.h"
#include "dird_test_util.h"

namespace {

// Feeds templates to variable_expansion and compares the text it yields. The fixture supplies the
// three sources that names are looked up in: a job record with set fields, counters from a loaded
// configuration, and environment variables. Each fixture test loads its own configuration, but
// within a test a counter keeps its value from one template to the next. The last test does
// without the fixture, because it loads one configuration twice to follow a counter through the
// catalog.
class Expand : public ::testing::Test {
 protected:
  DIR_JCR* jcr = nullptr;
  POOLMEM* out = nullptr;
  std::string dir;

  void SetUp() override {
    dir = dirtest::make_temp_dir();
    // Tape can only be 8, 9 or 10, so four increments are enough to show the wrap. Big sets no
    // maximum, and its four digits give ${#Big} a length to report.
    std::string extra =
        "Counter {\n  Name = Tape\n  Minimum = 8\n  Maximum = 10\n}\n"
        "Counter {\n  Name = Big\n  Minimum = 1234\n}\n";
    ASSERT_TRUE(dirtest::load_config(dirtest::write_file(dir, "dir.conf", dirtest::base_config(dir, extra))));
    jcr = new_dir_jcr();
    set_jcr_defaults(jcr, (JOB*)GetResWithName(DIR_RES_JOB, "AdminJob"));
    jcr->JobId = 42;
    jcr->NumVols = 7;
    bstrncpy(jcr->Job, "AdminJob.2027-03-05_01.02.03", sizeof(jcr->Job));
    out = get_pool_memory(PM_FNAME);
    setenv("WYV_SITES", "lon|par|ber", 1);
    setenv("WYV_ONE", "abc", 1);
  }
  void TearDown() override {
    free_pool_memory(out);
    b_free_jcr(jcr);
  }
  // Expands a copy of `tmpl`; "FAIL" when the expansion fails.
  std::string expand(const std::string& tmpl) {
    // variable_expansion takes a writable, terminated buffer, so the template is copied and given
    // its own closing null.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return variable_expansion(jcr, buf.data(), out) ? std::string(out) : "FAIL";
  }
};

TEST_F(Expand, BuiltinsCountersAndEnvironmentTable) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"${Job}-${JobId}", "AdminJob-42"},
      {"${J}", "AdminJob"},                       // a prefix finds the first row
      {"${Pool}_${NumVols}_${Storage}", "Default_7_File"},
      {"${Catalog}/${MediaType}/${Client}", "MyCatalog/File/cl"},
      {"${JobName}", "AdminJob.2027-03-05_01.02.03"},
      {"${Type}", "Admin"},
      {"${Tape}${Tape}", "88"},                    // without ++ a counter stays
      {"${Tape++}${Tape++}${Tape++}${Tape++}", "89108"},  // 10 is the maximum: back to 8
      {"${Tape}", "9"},
      {"${#Big}", "4"},
      {"${WYV_SITES}-${WYV_SITES[2]}-${#WYV_SITES}", "lon-ber-3"},
      {"${#WYV_ONE}", "3"},
      {"\\$Tape", "$Tape"},
  };
  // The rows run in order on one counter: four increments from 8 yield 8, 9, 10 and 8 and leave 9,
  // which the following row reads. A # counts the elements of a list, 3 for lon|par|ber, but gives
  // the length of a value without a bar, 3 for abc. List indexes start at 0, so [2] is ber.
  for (const auto& c : cases) EXPECT_EQ(expand(c.tmpl), c.want) << c.tmpl;
}

TEST_F(Expand, DateVariablesHaveNoLeadingZeros) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, and to_string pads nothing: 5 March 2027 reads
  // 2027-3-5.
  std::string want = std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
                     std::to_string(tm.tm_mday);
  EXPECT_EQ(expand("${Year}-${Month}-${Day}"), want);
}

TEST_F(Expand, FailuresTable) {
  const char* cases[] = {
      "${NoSuchVariable}",  // neither built in, a counter nor in the environment
      "${WYV_SITES[3]}",    // index past the last element
      "${Job:upper}",       // operations are refused
      "${Job",              // unterminated reference
  };
  for (const char* c : cases) EXPECT_EQ(expand(c), "FAIL") << c;
  std::string log = dirtest::read_file(dir + "/log");
  EXPECT_NE(log.find("Cannot expand expression \"${NoSuchVariable}\""), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(ExpandCatalog, CountersWithACatalogKeepTheirValueThere) {
  std::string dir = dirtest::make_temp_dir();
  std::string conf = dirtest::base_config(dir, "Counter {\n  Name = Kept\n  Minimum = 5\n  Catalog = MyCatalog\n}\n");
  std::string path = dirtest::write_file(dir, "dir.conf", conf);
  ASSERT_TRUE(dirtest::load_config(path));
  DIR_JCR* jcr = new_dir_jcr();
  set_jcr_defaults(jcr, (JOB*)GetResWithName(DIR_RES_JOB, "AdminJob"));
  POOLMEM* out = get_pool_memory(PM_FNAME);
  char tmpl[] = "${Kept++}";
  ASSERT_EQ(variable_expansion(jcr, tmpl, out), 1);
  EXPECT_STREQ(out, "5");
  char tmpl2[] = "${Kept++}";
  // The increment applies after the value is taken, so the two expansions print 5 and 6 and leave
  // 7.
  ASSERT_EQ(variable_expansion(jcr, tmpl2, out), 1);
  EXPECT_STREQ(out, "6");
  free_pool_memory(out);
  // The row holds the advanced value, and a new start takes it from there.
  jcr->db = open_catalog(jcr, jcr->catalog);
  ASSERT_NE(jcr->db, nullptr);
  COUNTER_DBR cr{};
  bstrncpy(cr.Counter, "Kept", sizeof(cr.Counter));
  ASSERT_TRUE(db_get_counter_record(jcr, jcr->db, &cr));
  EXPECT_EQ(cr.CurrentValue, 7);
  b_free_jcr(jcr);
  ASSERT_TRUE(dirtest::load_config(path));
  COUNTER* kept = (COUNTER*)GetResWithName(DIR_RES_COUNTER, "Kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->current_value, 7);
}

}  // namespace
