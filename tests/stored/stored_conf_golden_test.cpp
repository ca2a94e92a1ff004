// Golden test of the dump text of the sample Storage daemon configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "stored/stored_conf.h"
#include "tests/lib/conf_test_util.h"

namespace {

// Set WYVORN_UPDATE_GOLDEN=1 to rewrite the golden file after a deliberate change.
TEST(StoredConfGolden, SampleConfiguration) {
  init_stored_config_tables();
  conf_test::errors().clear();
  std::string conf = std::string(WYVORN_SOURCE_DIR) + "/examples/wyvorn-sd.conf";
  ASSERT_TRUE(parse_config(conf.c_str(), conf_test::record_error, 4))
      << conf_test::first_error();
  std::string shown;
  for (int type = SD_RES_FIRST; type <= SD_RES_LAST; type++) {
    stored_dump_resource(type, GetNextRes(type, nullptr), conf_test::collect, &shown);
  }
  free_config_resources();
  std::string golden =
      std::string(WYVORN_SOURCE_DIR) + "/tests/stored/stored_conf_golden/wyvorn-sd.show";
  if (getenv("WYVORN_UPDATE_GOLDEN")) std::ofstream(golden) << shown;
  EXPECT_EQ(shown, conf_test::read_file(golden));
  EXPECT_EQ(shown.find("change-me"), std::string::npos);
}

}  // namespace
