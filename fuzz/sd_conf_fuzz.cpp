// Fuzz target: the Storage daemon's resource-file parser on arbitrary files.
#include <cstdint>

#include "fuzz/conf_fuzz_input.h"
#include "stored/stored_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  conf_fuzz::run_one(data, size, init_stored_config_tables, SD_RES_FIRST, SD_RES_LAST, stored_dump_resource);
  return 0;
}
