// Feeds arbitrary bytes to the text readers: the lexer with every request,
// the LStat, Base64, number, size, duration and date readers, bsscanf and
// the command-line splitter. Any crash, overflow or hang is a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/attr_codec.h"
#include "lib/base64.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/lex.h"
#include "lib/scan.h"

namespace {

// Runs each input through the file-based lexer first, then hands the same bytes as one string to
// the other text readers. Return values are mostly dropped, since refusing bad text is a normal
// outcome here. This empty handler takes the lexer's error reports, so a syntax error prints
// nothing and the token loop goes on.
void ignore_error(const char*, int, LEX*, const char*, ...) {}

std::string temp_path() {
  char tmpl[] = "/tmp/text_fuzz.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    abort();
  }
  close(fd);
  return tmpl;
}

void fuzz_lexer(const uint8_t* data, size_t size) {
  // Static, so a process makes one temporary file and rewrites it from the start on each input.
  static const std::string path = temp_path();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    abort();
  }
  fwrite(data, 1, size, f);
  fclose(f);
  LEX* lc = lex_open_file(nullptr, path.c_str(), ignore_error);
  if (lc == nullptr) {
    return;
  }
  // The first byte picks the two optional flags and is still lexed as text, because the whole
  // input was written to the file.
  lc->options = LOPT_NO_EXTERN | (size > 0 ? data[0] & (LOPT_NO_IDENT | LOPT_STRING) : 0);
  static const int requests[] = {T_ANY, T_NEXT_SIGNIFICANT, T_POSITIVE_INT32, T_POSITIVE_RANGE,
                                 T_SIGNED_INT32, T_SIGNED_INT64, T_NAME_WORD, T_ANY_STRING};
  // Stepping by 7 modulo 8 reaches all eight requests even when the bytes are all equal: with byte
  // 3, i = 0 picks index 3 and i = 1 picks (7 + 3) % 8 = 2. The bound ends the loop if no end of
  // file is returned.
  for (size_t i = 0; i < 4 * size + 8; i++) {
    int t = lex_get_token(lc, requests[(i * 7 + (size ? data[i % size] : 0)) % 8]);
    if (t == T_END_OF_FILE) {
      break;
    }
    if (i % 5 == 4) {
      scan_to_eol(lc);
    }
  }
  lex_close_file(lc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_lexer(data, size);
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();

  struct stat st;
  int32_t link, stream;
  // Text that decodes is encoded again, so the encoder also runs on field values taken from the
  // input.
  if (decode_stat(s, &st, &link, &stream)) {
    char again[LSTAT_TEXT_SIZE];
    encode_stat(again, &st, link, stream);
  }
  uint8_t bin[256];
  base64_to_bin(bin, sizeof bin, s, text.size());
  utime_t u;
  duration_to_utime(s, &u);
  uint64_t v;
  size_to_uint64(s, int(text.size()), &v);
  str_to_utime(s);
  str_to_int64(s);
  is_a_number(s);

  char job[128], pool[128], status[11];
  int index;
  unsigned jobs;
  long long bytes;
  // Each %s width is one less than its buffer, leaving room for the closing zero.
  bsscanf(s, "CatReq Job=%127s FindMedia=%d pool_name=%127s", job, &index, pool);
  bsscanf(s, "UpdateMedia VolJobs=%u VolBytes=%lld VolStatus=%10s", &jobs, &bytes, status);

  POOLMEM* args = get_pool_memory(PM_FNAME);
  char* argk[30];
  char* argv[30];
  int argc;
  parse_args(s, args, &argc, argk, argv, 30);
  parse_args_only(s, args, &argc, argk, argv, 30);
  free_pool_memory(args);
  return 0;
}
