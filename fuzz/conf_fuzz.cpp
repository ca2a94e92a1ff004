// Fuzz target: the Director's resource-file parser on arbitrary files.
#include <cstdint>

#include "dird/dird_conf.h"
#include "fuzz/conf_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  conf_fuzz::run_one(data, size, init_dird_config_tables, DIR_RES_FIRST, DIR_RES_LAST, dird_dump_resource);
  return 0;
}
