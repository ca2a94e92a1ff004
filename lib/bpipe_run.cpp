// External programs, the part every platform shares: command lines split
// without a shell, modes, and running a program to collect its output.
#include <cerrno>
#include <cstring>

#include "lib/bpipe_platform.h"
#include "lib/command_template.h"

namespace {

// Growing the pool buffer may move it, so the caller's pointer is taken by reference and replaced.
// The copy goes by length, so zero bytes in the output are kept, though string functions stop at
// the first.
void store_results(const std::string& text, POOLMEM*& results) {
  results = check_pool_memory_size(results, static_cast<int32_t>(text.size() + 1));
  memcpy(results, text.data(), text.size());
  results[text.size()] = '\0';
}

// Collects the output of a child just started (null: the start failed and
// errno says why) and ends it.
int run_and_collect(BPIPE* bpipe, long keep, POOLMEM** results) {
  if (bpipe == nullptr) {
    int err = errno != 0 ? errno : EINVAL;
    // Text left from an earlier run must not pass for this program's output.
    if (results) (*results)[0] = '\0';
    return err;
  }
  std::string out;
  // The output is drained before close_bpipe closes the read side and waits; closing first could
  // end a child that is still writing.
  bpipe_read_output(bpipe, keep, out);
  int status = close_bpipe(bpipe);
  // The output is stored whatever the status, so a failed program's error text reaches the caller.
  if (results) store_results(out, *results);
  return status;
}

int run_split(const char* prog, std::vector<std::string>& argv) {
  POOL_MEM why(PM_MESSAGE);
  return split_command_template(prog, argv, why.addr()) ? 0 : EINVAL;
}

}  // namespace

bool bpipe_parse_mode(const char* mode, bool& reading, bool& writing) {
  reading = writing = false;
  if (mode == nullptr || *mode == '\0') return false;
  // Order and repeats don't matter: "rr" counts as "r". With "rx" the result is false although
  // `reading` is already set, so the flags count only on true.
  for (const char* p = mode; *p; p++) {
    if (*p == 'r') {
      reading = true;
    } else if (*p == 'w') {
      writing = true;
    } else {
      return false;
    }
  }
  return true;
}

BPIPE* open_bpipe(const char* prog, int wait_secs, const char* mode) {
  std::vector<std::string> argv;
  int rc = run_split(prog, argv);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return open_bpipe_argv(argv, wait_secs, mode);
}

int close_wpipe(BPIPE* bpipe) {
  if (bpipe && bpipe->wfd) {
    fclose(bpipe->wfd);
    // close_bpipe calls this again, and the null keeps the stream from being closed twice.
    bpipe->wfd = nullptr;
  }
  return 0;
}

int run_program(const char* prog, int wait_secs, POOLMEM*& results) {
  // One byte is left for the terminator: a 256-byte buffer keeps 255 bytes, so store_results needs
  // no growth.
  return run_and_collect(open_bpipe(prog, wait_secs, "r"), sizeof_pool_memory(results) - 1, &results);
}

int run_program(const char* prog, int wait_secs) {
  // With a keep of 0 the output is still read, so the child cannot block on a full pipe.
  return run_and_collect(open_bpipe(prog, wait_secs, "r"), 0, nullptr);
}

int run_program_argv(const std::vector<std::string>& argv, int wait_secs, POOLMEM*& results) {
  return run_and_collect(open_bpipe_argv(argv, wait_secs, "r"), sizeof_pool_memory(results) - 1,
                         &results);
}

int run_program_full_output(const char* prog, int wait_secs, POOLMEM*& results) {
  return run_and_collect(open_bpipe(prog, wait_secs, "r"), -1, &results);
}

int run_program_full_output_argv(const std::vector<std::string>& argv, int wait_secs,
                                 POOLMEM*& results) {
  return run_and_collect(open_bpipe_argv(argv, wait_secs, "r"), -1, &results);
}
