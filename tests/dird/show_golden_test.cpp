// Golden test of the "show" text of the sample Director configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "dird/dird_conf.h"
#include "tests/lib/conf_test_util.h"

namespace {

// Every kind with its whole chain, as "show all" prints it. Set
// WYVORN_UPDATE_GOLDEN=1 to rewrite the golden file after a deliberate change.
TEST(DirdShowGolden, SampleConfiguration) {
  init_dird_config_tables();
  conf_test::errors().clear();
  std::string conf = std::string(WYVORN_SOURCE_DIR) + "/examples/wyvorn-dir.conf";
  ASSERT_TRUE(parse_config(conf.c_str(), conf_test::record_error, 4))
      << conf_test::first_error();
  std::string shown;
  for (int type = DIR_RES_FIRST; type <= DIR_RES_LAST; type++) {
    dird_dump_resource(type, GetNextRes(type, nullptr), conf_test::collect, &shown);
  }
  free_config_resources();
  std::string golden = std::string(WYVORN_SOURCE_DIR) + "/tests/dird/golden/wyvorn-dir.show";
  if (getenv("WYVORN_UPDATE_GOLDEN")) std::ofstream(golden) << shown;
  EXPECT_EQ(shown, conf_test::read_file(golden));
  // No secret reaches the text: neither a peer password's digest nor the
  // catalog password.
  EXPECT_EQ(shown.find("change-me"), std::string::npos);
}

}  // namespace
