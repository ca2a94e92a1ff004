// Director resources: records, type codes and the directive tables.
#pragma once

#include <cstdint>

#include "lib/alist.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/runscript.h"
#include "lib/store_routines.h"

class dlist;
struct TLS_CONTEXT;

// Resource type codes.
enum {
  DIR_RES_DIRECTOR = 1001,
  DIR_RES_CLIENT = 1002,
  DIR_RES_JOB = 1003,
  DIR_RES_STORAGE = 1004,
  DIR_RES_CATALOG = 1005,
  DIR_RES_SCHEDULE = 1006,
  DIR_RES_FILESET = 1007,
  DIR_RES_POOL = 1008,
  DIR_RES_MESSAGES = 1009,
  DIR_RES_COUNTER = 1010,
  DIR_RES_CONSOLE = 1011,
  DIR_RES_JOBDEFS = 1012,
  DIR_RES_DEVICE = 1013,
  DIR_RES_FIRST = DIR_RES_DIRECTOR,
  DIR_RES_LAST = DIR_RES_DEVICE,
};

// Console access-list kinds (index into CONSOLE::acl_lists).
enum {
  ACL_JOB = 0,
  ACL_CLIENT = 1,
  ACL_STORAGE = 2,
  ACL_SCHEDULE = 3,
  ACL_RUN = 4,
  ACL_POOL = 5,
  ACL_COMMAND = 6,
  ACL_FILESET = 7,
  ACL_CATALOG = 8,
  ACL_WHERE = 9,
  Num_ACL = 10,
};

struct CATALOG;
struct FILESET;
struct SCHEDULE;
struct POOL;
struct STORE;

struct DIRECTOR {
  RES hdr;
  dlist* addresses;                  // listen addresses (IPADDR), default port 9101
  char* password;                    // console password, MD5 hex digits
  char* query_file;
  char* working_directory;
  char* scripts_directory;
  char* pid_directory;
  char* subsys_directory;
  MSGS* messages;                    // daemon's Messages resource
  uint32_t max_concurrent_jobs;      // job-queue worker limit
  int64_t fd_connect_timeout;        // seconds
  int64_t sd_connect_timeout;        // seconds
  char* tls_ca_certificate_file;
  char* tls_ca_certificate_dir;
  char* tls_certificate;
  char* tls_key;
  char* tls_dh_file;
  alist* tls_allowed_cn;             // owned strings
  TLS_CONTEXT* tls_context;          // built at start-up; null without TLS
  bool tls_enable;
  bool tls_require;
  bool tls_verify_peer;
};

struct CLIENT {
  RES hdr;
  uint32_t fd_port;
  int64_t file_retention;            // seconds
  int64_t job_retention;             // seconds
  // Job and relay threads read it without the resource lock: "setip" puts
  // a new text in place and keeps the old one in retired_addresses.
  char* address;
  alist* retired_addresses;          // owned texts "setip" replaced, freed with the resource
  char* password;                    // MD5 hex digits
  CATALOG* catalog;
  uint32_t max_concurrent_jobs;
  int32_t num_concurrent_jobs;       // running jobs, kept by the job queue
  char* tls_ca_certificate_file;
  char* tls_ca_certificate_dir;
  char* tls_certificate;
  char* tls_key;
  TLS_CONTEXT* tls_context;
  bool tls_enable;
  bool tls_require;
  bool autoprune;
};

struct STORE {
  RES hdr;
  uint32_t sd_port;
  uint32_t sdd_port;                 // data port for the File daemon, 0: sd_port
  char* address;
  char* password;                    // MD5 hex digits
  char* media_type;
  alist* device;                     // STORE_DEVICE references, in written order
  uint32_t max_concurrent_jobs;
  int32_t num_concurrent_jobs;       // jobs using this storage, kept by the job queue
  char* tls_ca_certificate_file;
  char* tls_ca_certificate_dir;
  char* tls_certificate;
  char* tls_key;
  TLS_CONTEXT* tls_context;
  bool tls_enable;
  bool tls_require;
  bool enabled;
  bool autochanger;
  int32_t drives;                    // autochanger drive count, 0 until asked
  uint64_t StorageId;                // catalog id, set at start-up
};

struct CATALOG {
  RES hdr;
  uint32_t db_port;
  char* db_address;
  char* db_socket;
  char* db_password;                 // kept as written; never printed
  char* db_user;
  char* db_name;
  int32_t multiple_connections;      // flag for db_init_database
};

struct POOL {
  RES hdr;
  char* pool_type;
  char* label_format;
  char* cleaning_prefix;
  int32_t label_type;                // LABEL_NATIVE, LABEL_ANSI, LABEL_IBM
  uint32_t max_volumes;
  int64_t vol_retention;             // seconds
  int64_t vol_use_duration;          // seconds
  uint32_t max_vol_jobs;
  uint32_t max_vol_files;
  uint64_t max_vol_bytes;
  int64_t migration_time;            // seconds
  uint64_t migration_high_bytes;
  uint64_t migration_low_bytes;
  POOL* next_pool;
  alist* storage;                    // STORE references
  bool use_catalog;
  bool catalog_files;
  bool use_volume_once;
  bool purge_oldest_volume;
  bool recycle_oldest_volume;
  bool recycle_current_volume;
  bool auto_prune;
  bool recycle;
};

struct COUNTER {
  RES hdr;
  int32_t min_value;
  int32_t max_value;
  int32_t current_value;
  COUNTER* wrap_counter;
  CATALOG* catalog;
  bool created;                      // its catalog record exists
};

struct CONSOLE {
  RES hdr;
  char* password;                    // MD5 hex digits
  alist* acl_lists[Num_ACL];         // owned strings; null until first directive
  char* tls_ca_certificate_file;
  char* tls_ca_certificate_dir;
  char* tls_certificate;
  char* tls_key;
  char* tls_dh_file;
  alist* tls_allowed_cn;             // owned strings
  TLS_CONTEXT* tls_context;
  bool tls_enable;
  bool tls_require;
  bool tls_verify_peer;
};

// A device of a Storage daemon, made by a Storage "device" directive.
struct STORE_DEVICE {
  RES hdr;
  bool found;
  int32_t num_writers;
  int32_t max_writers;
  int32_t reserved;
  bool autochanger;
  bool open;
  bool append;
  bool read;
  bool labeled;
  bool offline;
  uint32_t PoolId;
  char VolumeName[128];
  char MediaType[128];
};

// A Job or JobDefs resource.
struct JOB {
  RES hdr;
  int32_t JobType;                   // job type letter
  int32_t JobLevel;                  // level letter, 0 when not given
  int32_t Priority;
  char* where;
  char* bootstrap;
  alist* RunScripts;                 // RUNSCRIPT*, freed by free_runscripts
  char* write_bootstrap;             // path, or "|" and a program
  int32_t replace;                   // replace letter
  int64_t max_run_time;              // durations in seconds
  int64_t max_wait_time;
  int64_t full_max_wait_time;
  int64_t diff_max_wait_time;
  int64_t inc_max_wait_time;
  int64_t max_start_delay;
  int64_t reschedule_interval;
  int64_t job_retention;
  uint32_t max_concurrent_jobs;
  uint32_t reschedule_times;
  bool reschedule_on_error;
  bool prefix_links;
  bool prune_jobs;
  bool prune_files;
  bool prune_volumes;
  bool spool_attributes;
  bool spool_data;
  bool rerun_failed_levels;
  bool prefer_mounted_volumes;
  bool write_part_after_job;
  bool enabled;
  MSGS* messages;
  SCHEDULE* schedule;
  CLIENT* client;
  FILESET* fileset;
  alist* storage;                    // STORE references
  POOL* pool;
  POOL* full_pool;
  POOL* inc_pool;
  POOL* diff_pool;
  char* selection_pattern;
  int32_t selection_type;            // migration selection 1..8
  JOB* verify_job;
  JOB* jobdefs;
  alist* run_cmds;                   // owned strings, one per "run" line
  int32_t num_concurrent_jobs;       // running jobs of this Job, kept by the job queue
};

// The level table's keyword for a level letter; an unlisted letter gives
// "%c (%d)". The text is never overwritten by a later call.
const char* level_to_str(int level);

// A row of the Director's level table: keyword, letter, job type it belongs to.
struct LEVEL_ENTRY {
  const char* level_name;
  int32_t level;
  int32_t job_type;
};
extern const LEVEL_ENTRY joblevels[];
extern const KEYWORD_VALUE jobtypes[];
extern const KEYWORD_VALUE migtypes[];
extern const KEYWORD_VALUE ReplaceOptions[];

// Directive tables and the kind table. A row's target lies in the parse
// buffer (get_res_tables()->parse_buffer); its offset there is the field's
// offset in the record.
extern RES_ITEM dir_items[];
extern RES_ITEM cli_items[];
extern RES_ITEM job_items[];
extern RES_ITEM store_items[];
extern RES_ITEM cat_items[];
extern RES_ITEM sch_items[];
extern RES_ITEM fs_items[];
extern RES_ITEM pool_items[];
extern RES_ITEM dir_msgs_items[];
extern RES_ITEM counter_items[];
extern RES_ITEM con_items[];
extern RES_ITEM runscript_items[];
extern const RES_KIND_ENTRY dir_res_kinds[];

// The Director's own store routines (the store-routine form of
// lib/parse_conf.h). JobDefs inheritance tells rows apart by them.
void store_device(LEX* lc, RES_ITEM* item, int index, int pass);   // Storage "device"
void store_jobtype(LEX* lc, RES_ITEM* item, int index, int pass);  // int32 job type letter
void store_level(LEX* lc, RES_ITEM* item, int index, int pass);    // int32 level letter
void store_replace(LEX* lc, RES_ITEM* item, int index, int pass);  // int32 replace letter
void store_migtype(LEX* lc, RES_ITEM* item, int index, int pass);  // int32 selection type
void store_acl(LEX* lc, RES_ITEM* item, int index, int pass);      // Console access list
void store_short_runscript(LEX* lc, RES_ITEM* item, int index, int pass);
void store_runscript(LEX* lc, RES_ITEM* item, int index, int pass);  // "runscript { }"
void store_runscript_cmd(LEX* lc, RES_ITEM* item, int index, int pass);
void store_runscript_target(LEX* lc, RES_ITEM* item, int index, int pass);
void store_runscript_bool(LEX* lc, RES_ITEM* item, int index, int pass);
void store_runscript_when(LEX* lc, RES_ITEM* item, int index, int pass);

// Installs the Director's tables in the parser; call before parse_config.
void init_dird_config_tables();

// The Director's parser hooks.
bool dird_save_resource(LEX* lc, int type, RES_ITEM* items, int pass);
void dird_free_resource(RES* res, int type);
// Prints `res` through `sendit` (negative type: that resource only).
void dird_dump_resource(int type, RES* res, RES_SENDIT sendit, void* ctx);
