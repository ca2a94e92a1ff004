// Bootstrap files: the BSR entries that say what a reading job wants (volumes,
// tape files and blocks, job sessions, files of those jobs), their parser,
// the printed dump, and the job's restore volume list made from them.
#pragma once

#include <cstdint>

#include "lib/base.h"

struct JCR;

struct BSR_VOLUME {
  BSR_VOLUME* next;
  char VolumeName[MAX_NAME_LENGTH];
  char MediaType[MAX_NAME_LENGTH];
  char device[MAX_NAME_LENGTH];
  int32_t Slot;
};

struct BSR_VOLFILE {
  BSR_VOLFILE* next;
  uint32_t first;
  uint32_t last;
  bool done;
};

struct BSR_VOLBLOCK {
  BSR_VOLBLOCK* next;
  uint32_t first;
  uint32_t last;
};

struct BSR_SESSTIME {
  BSR_SESSTIME* next;
  uint32_t sesstime;
  bool done;
};

struct BSR_SESSID {
  BSR_SESSID* next;
  uint32_t first;
  uint32_t last;
};

struct BSR_JOBID {
  BSR_JOBID* next;
  uint32_t first;
  uint32_t last;
};

struct BSR_JOB {
  BSR_JOB* next;
  char Job[MAX_NAME_LENGTH];  // shell wildcard pattern of the unique job name
};

struct BSR_CLIENT {
  BSR_CLIENT* next;
  char ClientName[MAX_NAME_LENGTH];  // shell wildcard pattern
};

struct BSR_FINDEX {
  BSR_FINDEX* next;
  int32_t first;
  int32_t last;
  bool done;
};

struct BSR_STREAM {
  BSR_STREAM* next;
  int32_t stream;
};

struct BSR_JOBTYPE {
  BSR_JOBTYPE* next;
  uint32_t JobType;
};

struct BSR_JOBLEVEL {
  BSR_JOBLEVEL* next;
  uint32_t JobLevel;
};

// One entry of a bootstrap; entries are chained in file order and every
// entry's root points at the first. Flags marked "root" are kept on the first
// entry only. All lists keep file order.
struct BSR {
  BSR* next;
  BSR* root;
  bool reposition;         // root: the reader should move to the next wanted place
  bool mount_next_volume;  // root: no entry wants more of the mounted volume
  bool done;               // this entry needs no more records
  bool fast_reject;        // root: every entry has session times and session ids
  bool positioning;        // root: every entry has volume files and blocks
  BSR_VOLUME* volume;
  uint32_t count;          // files wanted from this entry, 0 = no limit
  uint32_t found;          // files of this entry seen so far
  BSR_VOLFILE* volfile;
  BSR_VOLBLOCK* volblock;
  BSR_SESSTIME* sesstime;
  BSR_SESSID* sessid;
  BSR_JOBID* jobid;
  BSR_JOB* job;
  BSR_CLIENT* client;
  BSR_FINDEX* fileindex;
  BSR_JOBTYPE* jobtype;    // never filled by the parser
  BSR_JOBLEVEL* joblevel;  // never filled by the parser
  BSR_STREAM* stream;
  // Matching's own bookkeeping: the first FileIndex range not yet done
  // (every range before it is done), and whether the ranges ascend without
  // overlap, so that a walk may stop at a range that starts beyond the
  // record. Set by the parser.
  BSR_FINDEX* findex_next;
  bool findex_sorted;
};

// Parses the bootstrap file `fname` into its chained entries. Every error
// (a file that cannot be opened, a grammar error, a value longer than its
// field) is a fatal job message (a daemon error without a job) and gives
// null; the daemon goes on. The caller owns the list and frees it with
// free_bsr.
BSR* parse_bsr(JCR* jcr, const char* fname);
// Frees the entry, all its lists and every entry chained after it. Null is
// accepted.
void free_bsr(BSR* bsr);
// Prints the entry (and with `recurse` the ones after it) for debugging.
void dump_bsr(BSR* bsr, bool recurse);

// True when every entry of `wanted` asks for no more than one entry of
// `allowed` does: only volumes it names, and, where it names session times,
// session ids, JobIds, job or client names, only those. False for a null
// list.
bool bsr_within(const BSR* wanted, const BSR* allowed);

// Builds the job's restore volume list (set_job_read_volumes) from its
// bootstrap in entry and volume order, a volume named twice listed once; or,
// without a bootstrap, from the '|'-separated names of its read DCR's
// VolumeName (which keeps only the first name). Returns the number listed.
int create_restore_volume_list(JCR* jcr);
// Clears the job's restore volume list.
void free_restore_volume_list(JCR* jcr);
