// Fuzz target: the bootstrap parser on arbitrary files, and the matcher
// over a few records against whatever list a good parse gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "stored/bsr.h"
#include "stored/label.h"
#include "stored/match_bsr.h"
#include "stored/record.h"

namespace {

// The input lives in an anonymous in-memory file, so that no run leaves a
// file behind however it ends.
const std::string& input_path() {
  static std::string path = [] {
    int fd = memfd_create("bsr_fuzz", 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parse errors are daemon messages on standard output: keep them out of
  // the fuzzer's log.
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  FILE* f = fopen(input_path().c_str(), "w");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  BSR* bsr = parse_bsr(nullptr, input_path().c_str());
  if (bsr) {
    dump_bsr(bsr, true);
    static Volume_Label vol{};
    static Session_Label sess{};
    bstrncpy(vol.VolumeName, bsr->volume ? bsr->volume->VolumeName : "", sizeof(vol.VolumeName));
    DEV_RECORD* rec = new_record();
    for (int32_t fi = 1; fi < 40; fi++) {
      rec->FileIndex = fi;
      rec->VolSessionId = (uint32_t)fi % 4;
      rec->VolSessionTime = (uint32_t)fi % 3;
      rec->File = (uint32_t)fi / 8;
      rec->Stream = fi % 5;
      rec->state = fi % 2 ? (uint32_t)REC_FROM_TAPE : 0u;
      if (match_bsr(bsr, rec, &vol, &sess) < 0) break;
      if (rec->Stream == STREAM_MD5_DIGEST) is_this_bsr_done(bsr, rec);
    }
    free_record(rec);
  }
  free_bsr(bsr);
  return 0;
}
