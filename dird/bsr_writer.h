// WriteBootstrap files: the text of a job's bootstrap and its safe delivery to a file or a program.
#pragma once

#include <cstdint>

#include "lib/mem_pool.h"

struct VOL_PARAMS;

// What the bootstrap text says about the job besides its volumes.
struct BSR_JOB_INFO {
  const char* now_text;      // the current time, as bstrftimes gives it
  const char* Job;           // unique job name
  const char* level_name;    // "Full", "Incremental", ...
  const char* since;         // the job's since phrase (may be "")
  uint32_t VolSessionId;
  uint32_t VolSessionTime;
};

// Appends to `out` the comment line "# now - Job - level since" and the seven
// lines of each of the `count` volumes, in the order given.
void format_bootstrap(POOLMEM*& out, const BSR_JOB_INFO& info, const VOL_PARAMS* vols, int count);

// Delivers `text` to `where`. A name beginning with "|" is a program (the
// rest of the name, split into words, run without a shell) that gets the
// text on its standard input. Otherwise it is a file: with `replace` the
// text goes to a new file beside it that then takes its place (rename), so
// a failure leaves the former file whole; without, the text is appended.
// False with the reason in `errmsg`; `open_failed` tells whether the file or
// program could not be opened at all (true) or failed while writing.
bool write_bootstrap_text(const char* where, bool replace, const char* text, POOLMEM*& errmsg,
                          bool* open_failed);
