// Restore bootstrap: the files chosen per job as FileIndex ranges, completed from the catalog and written as a bootstrap file.
#pragma once

#include <cstdint>
#include <string>

struct UAContext;
struct VOL_PARAMS;
struct STORE;

// One range of file indexes, inclusive.
struct RBSR_FINDEX {
  RBSR_FINDEX* next;
  int32_t first;
  int32_t last;
};

// One job's part of the selection; a list in the order jobs were added. The
// ranges are kept ascending, disjoint and never touching (end + 1 < next start).
struct RBSR {
  RBSR* next;
  uint32_t JobId;
  uint32_t VolSessionId;
  uint32_t VolSessionTime;
  int32_t VolCount;
  VOL_PARAMS* VolParams;      // VolCount elements, owned (sm_free)
  RBSR_FINDEX* findex;
  RBSR_FINDEX* last_added;    // range the last add touched: where sorted adds start looking
};

// All files of a job.
constexpr int32_t RBSR_ALL_FILES = 2147483647;

// Zeroed list head / range; free_bsr frees a whole list with its ranges and arrays.
RBSR* new_bsr();
RBSR_FINDEX* new_findex();
void free_bsr(RBSR* bsr);

// Adds file index `findex` of job `JobId` to the list headed by `bsr` (an
// unused head takes the job; another job gets an entry at the end). 0 adds
// nothing; an index already selected changes nothing; neighbouring ranges
// are merged.
void add_findex(RBSR* bsr, uint32_t JobId, int32_t findex);

// Selects every file of job `JobId`: its ranges become the single range
// 1-RBSR_ALL_FILES.
void add_findex_all(RBSR* bsr, uint32_t JobId);

// Fills each entry's session and volume parameters from the catalog of `ua`.
// False after "Unable to get Job record. ERR=%s\n" or "Unable to get Job
// Volume Parameters. ERR=%s\n" was sent.
bool complete_bsr(UAContext* ua, RBSR* bsr);

// Chooses `*store` for volumes written by Storage `Storage` of `MediaType`
// (nothing when already chosen): that Storage when the console may use it
// (a "storage" argument naming another allowed one overrides it), else the
// first allowed Storage of that media type, else the operator's choice.
void find_storage_resource(UAContext* ua, STORE** store, const char* Storage, const char* MediaType);

// Writes the bootstrap of the selection and lists the volumes it needs.
// The file is the "bootstrap" argument's value, which must name a file in
// the Director's working directory (the job keeps it), else a new name
// there (the job deletes it at its end); it is created afresh (never an
// existing file or link) with mode 0600 and recorded as the job's
// bootstrap_file. The volumes go in an order that keeps each job's volumes
// in the order the job wrote them (the Storage daemon reads each volume
// once, in the order first named), else in the order of the JobIds in
// `JobIds` (a comma-separated list; when empty, list order); on one volume
// the entries go in that order too. `*store` is chosen here for the first
// volume when null. Returns the number of files the selection
// holds: the distinct files the bootstrap selects, plus the selected files
// of the catalog that no volume stretch of their job holds (each such job
// is named on the console, since those files cannot come back); 0 when the
// bootstrap selects nothing or on any error (reported).
uint32_t write_bsr_file(UAContext* ua, const char* JobIds, RBSR* bsr, STORE** store);

// The file `value` names directly in working directory `wd` (a plain name,
// or a path whose folder is `wd`) into `*path`; false for any other value.
bool working_directory_file(const char* wd, const char* value, std::string* path);

// Lists the selection on the console, for diagnosis.
void print_bsr(UAContext* ua, RBSR* bsr);
