// Fuzz target: the Director's resource-file parser on arbitrary files.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dird/dird_conf.h"
#include "lib/parse_conf.h"

namespace {

void ignore_error(const char* file, int line, LEX* lc, const char* msg, ...) {}
void ignore_text(void* ctx, const char* fmt, ...) {}

// The input lives in an anonymous in-memory file, so that no run leaves a
// file behind however it ends.
const std::string& input_path() {
  static std::string path = [] {
    int fd = memfd_create("conf_fuzz", 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    init_dird_config_tables();
    return true;
  }();
  (void)ready;
  FILE* f = fopen(input_path().c_str(), "w");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  // Good or bad, the parse must end without a crash or a leak; a good one
  // is dumped to walk every record it made.
  if (parse_config(input_path().c_str(), ignore_error, 4)) {
    for (int type = DIR_RES_FIRST; type <= DIR_RES_LAST; type++) {
      dird_dump_resource(type, GetNextRes(type, nullptr), ignore_text, nullptr);
    }
  }
  free_config_resources();
  return 0;
}
