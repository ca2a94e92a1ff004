// Schedule resources and the parser of their "run" lines.
#pragma once

#include <cstdint>

#include "lib/base.h"
#include "lib/parse_conf.h"

struct POOL;
struct STORE;
struct MSGS;

// Bit n of a map is bit (n mod 8) of byte n / 8.
inline void set_run_bit(int n, uint8_t* map) { map[n >> 3] |= (uint8_t)(1u << (n & 7)); }
inline bool run_bit_is_set(int n, const uint8_t* map) { return (map[n >> 3] >> (n & 7)) & 1u; }

// One "run" line of a Schedule.
struct RUN {
  RUN* next;
  int32_t level;                     // level letter, 0 when none
  int32_t Priority;                  // 0 when none
  int32_t JobType;                   // job type the level belongs to
  bool spool_data;
  bool spool_data_set;
  bool write_part_after_job;
  bool write_part_after_job_set;
  POOL* pool;                        // overrides, null when not given
  POOL* full_pool;
  POOL* inc_pool;
  POOL* diff_pool;
  STORE* storage;
  MSGS* msgs;
  int32_t minute;                    // 0..59
  utime_t last_run;                  // last start by the scheduler; 0 after parsing
  uint8_t hour[3];                   // 0..23
  uint8_t mday[4];                   // day 1 = bit 0
  uint8_t month[2];                  // January = bit 0
  uint8_t wday[1];                   // Sunday = bit 0
  uint8_t wom[1];                    // week of the month 0..4
  uint8_t woy[7];                    // week of the year 0..53
};

struct SCHEDULE {
  RES hdr;
  RUN* run;                          // chain, last line written first
};

// Store routine of the Schedule "run" directive: in pass 2 puts one RUN at
// the head of the chain at item->target.
void store_run(LEX* lc, RES_ITEM* item, int index, int pass);

// Frees a RUN chain.
void free_run_chain(RUN* run);
