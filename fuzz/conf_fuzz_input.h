// Shared by the resource-file fuzz targets: feeds one input to the parser.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/lex.h"
#include "lib/parse_conf.h"

namespace conf_fuzz {

inline void ignore_error(const char*, int, LEX*, const char*, ...) {}
inline void ignore_text(void*, const char*, ...) {}

// The input lives in an anonymous in-memory file, so that no run leaves a
// file behind however it ends.
inline const std::string& input_path() {
  static std::string path = [] {
    int fd = memfd_create("conf_fuzz", 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

// Parses `data` as a resource file with the tables installed last; errors
// are ignored (reload mode, not fatal). An "@" includes nothing: an input
// naming a fifo or a descriptor of the fuzzer would hang the run, so "@" is
// read as an ordinary character. True when the parse succeeded; the caller
// frees the resources with free_config_resources.
inline bool parse_input(const uint8_t* data, size_t size) {
  FILE* f = fopen(input_path().c_str(), "w");
  if (!f) return false;
  fwrite(data, 1, size, f);
  fclose(f);
  return parse_config(input_path().c_str(), ignore_error, 4, LOPT_NO_EXTERN);
}

// One fuzz run for a daemon's tables: `init_tables` installs them (once per
// process), then the input is parsed; good or bad, the parse must end
// without a crash or a leak, and a good one is dumped through `dump` for
// every type first..last to walk every record it made.
inline void run_one(const uint8_t* data, size_t size, void (*init_tables)(), int first, int last,
                    void (*dump)(int, RES*, RES_SENDIT, void*)) {
  static bool ready = (init_tables(), true);
  (void)ready;
  if (parse_input(data, size)) {
    for (int type = first; type <= last; type++) dump(type, GetNextRes(type, nullptr), ignore_text, nullptr);
  }
  free_config_resources();
}

}  // namespace conf_fuzz
