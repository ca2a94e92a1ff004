// FileSet resources: Include, Exclude and Options blocks and their parser.
#pragma once

#include <cstdint>

#include "lib/alist.h"
#include "lib/md5.h"
#include "lib/parse_conf.h"

// One Options block.
struct INCOPTS {
  char opts[36];                     // option letters as written, at most 33
  alist* regex;                       // owned pattern strings, in this order
  alist* regexdir;
  alist* regexfile;
  alist* wild;
  alist* wilddir;
  alist* wildfile;
  alist* wildbase;                    // "wildfile" patterns without a directory part
  alist* base;
  alist* fstype;
  alist* drivetype;
  char* reader;                      // program named by "reader"
  char* writer;                      // program named by "writer"
};

// One Include or Exclude block.
struct INCEXE {
  INCOPTS* current_opts;             // Options block being parsed (parse time only)
  INCOPTS** options;                 // Options blocks in written order
  int32_t num_options;
  alist* names;                      // owned file lines as written ("<file", "|program")
};

struct FILESET {
  RES hdr;
  bool include_blocks_seen;          // some Include or Exclude block was given
  INCEXE** include_items;
  int32_t num_includes;
  INCEXE** exclude_items;
  int32_t num_excludes;
  bool have_md5;                     // md5_context was started
  MD5Context md5_context;            // fed with every file line in file order
  char md5[30];                      // Base64 of the digest, set when a job needs it
  bool ignore_fileset_changes;
  bool enable_vss;
};

// The FileSet "include" (item->code 0) and "exclude" (code 1) block directives.
void store_inc(LEX* lc, RES_ITEM* item, int index, int pass);
// Frees one block with its Options blocks and names.
void free_incexe(INCEXE* incexe);
// Frees the block being parsed after a failed parse.
void abort_fileset_parse();
