// Fuzz target: the Storage daemon's resource-file parser on arbitrary files.
#include <cstdint>

#include "fuzz/conf_fuzz_input.h"
#include "stored/stored_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    init_stored_config_tables();
    return true;
  }();
  (void)ready;
  // Good or bad, the parse must end without a crash or a leak; a good one
  // is dumped to walk every record it made.
  if (conf_fuzz::parse_input(data, size)) {
    for (int type = SD_RES_FIRST; type <= SD_RES_LAST; type++) {
      stored_dump_resource(type, GetNextRes(type, nullptr), conf_fuzz::ignore_text, nullptr);
    }
  }
  free_config_resources();
  return 0;
}
