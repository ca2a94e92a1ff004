// Storage daemon resources: records, type codes and the directive tables.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "lib/alist.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/store_routines.h"

class dlist;
class DEVICE;
struct TLS_CONTEXT;

// Resource type codes.
enum {
  SD_RES_DIRECTOR = 3001,
  SD_RES_STORAGE = 3002,
  SD_RES_DEVICE = 3003,
  SD_RES_MESSAGES = 3004,
  SD_RES_AUTOCHANGER = 3005,
  SD_RES_FIRST = SD_RES_DIRECTOR,
  SD_RES_LAST = SD_RES_AUTOCHANGER,
};

// Device type codes ("devicetype"); 0 when the directive is absent.
enum {
  DEV_TYPE_FILE = 1,
  DEV_TYPE_TAPE = 2,
  DEV_TYPE_DVD = 3,
  DEV_TYPE_FIFO = 4,
};

// Device capability bits (DEVRES::capabilities).
enum : uint32_t {
  CAP_EOF = 0x1,                     // has end-of-file marks
  CAP_BSR = 0x2,                     // backward space record
  CAP_BSF = 0x4,                     // backward space file
  CAP_FSR = 0x8,                     // forward space record
  CAP_FSF = 0x10,                    // forward space file
  CAP_EOM = 0x20,                    // end of medium
  CAP_REM = 0x40,                    // removable medium
  CAP_RACCESS = 0x80,                // random access
  CAP_AUTOMOUNT = 0x100,             // read the label at open
  CAP_LABEL = 0x200,                 // may label blank media
  CAP_ANONVOLS = 0x400,              // mount without a volume name
  CAP_ALWAYSOPEN = 0x800,            // keep the device open
  CAP_AUTOCHANGER = 0x1000,          // drive of an autochanger
  CAP_OFFLINEUNMOUNT = 0x2000,       // offline before unmount
  CAP_STREAM_DEVICE = 0x4000,        // stream (fifo) device
  CAP_BSFATEOM = 0x8000,             // backspace file at end of medium
  CAP_FASTFSF = 0x10000,             // fast forward space file
  CAP_TWOEOF = 0x20000,              // two end-of-file marks at the end
  CAP_CLOSEONPOLL = 0x40000,         // close the device while polling
  CAP_BLOCKPOSITIONING = 0x80000,    // track block positions
  CAP_REQMOUNT = 0x200000,           // needs mount and unmount commands
  CAP_USEMTIOCGET = 0x100000,        // the tape driver supports MTIOCGET
  CAP_CHECKLABELS = 0x400000,        // look for ANSI/IBM labels
};

struct AUTOCHANGER_RES;

struct DIRECTOR_RES {
  RES hdr;
  char* password;                    // MD5 hex digits
  uint32_t monitor;                  // may only ask for status
  uint32_t tls_enable;
  uint32_t tls_require;
  uint32_t tls_verify_peer;
  char* tls_ca_certificate_file;
  char* tls_ca_certificate_dir;
  char* tls_certificate;
  char* tls_key;
  char* tls_dh_file;
  alist* tls_allowed_cn;             // owned strings
  TLS_CONTEXT* tls_context;          // null when TLS is off
};

struct STORAGE_RES {
  RES hdr;
  dlist* sd_addresses;               // listen addresses, default port 9103
  dlist* sdd_addresses;              // filled by no directive
  char* working_directory;
  char* pid_directory;
  char* subsys_directory;
  char* scripts_directory;
  uint32_t max_concurrent_jobs;
  MSGS* messages;
  uint64_t heartbeat_interval;       // seconds
  uint64_t client_connect_wait;      // seconds
  uint32_t tls_enable;
  uint32_t tls_require;
  uint32_t tls_verify_peer;
  char* tls_ca_certificate_file;
  char* tls_ca_certificate_dir;
  char* tls_certificate;
  char* tls_key;
  char* tls_dh_file;
  alist* tls_allowed_cn;
  TLS_CONTEXT* tls_context;
};

struct DEVRES {
  RES hdr;
  char* media_type;
  char* archive_device;
  char* changer_device;
  char* changer_command;
  char* alert_command;
  char* spool_directory;
  int32_t device_type;               // DEV_TYPE_*, 0 when not given
  int32_t label_type;                // LABEL_*
  uint32_t autoselect;
  uint32_t drive_index;
  uint32_t capabilities;             // CAP_* bits
  uint64_t max_changer_wait;         // seconds
  uint64_t max_rewind_wait;
  uint64_t max_open_wait;
  uint32_t max_open_volumes;
  uint32_t min_block_size;
  uint32_t max_block_size;
  uint32_t max_volume_jobs;          // no directive, stays 0
  uint32_t max_network_buffer_size;
  uint64_t volume_poll_interval;     // seconds
  uint64_t max_volume_files;         // no directive, stays 0
  uint64_t max_volume_size;
  uint64_t max_file_size;
  uint64_t volume_capacity;
  uint64_t max_spool_size;
  uint64_t max_job_spool_size;
  uint64_t max_part_size;
  char* mount_point;
  char* mount_command;
  char* unmount_command;
  char* write_part_command;
  char* free_space_command;
  DEVICE* dev;                       // built by the device layer
  AUTOCHANGER_RES* changer;          // the Autochanger that lists this device
};

struct AUTOCHANGER_RES {
  RES hdr;
  alist* device;                     // member DEVRES references, in written order
  char* changer_device;
  char* changer_command;
  pthread_mutex_t changer_lock;      // serialises the changer commands
  bool changer_lock_inited;
};

extern const KEYWORD_VALUE dev_types[];

extern RES_ITEM sd_dir_items[];
extern RES_ITEM sd_store_items[];
extern RES_ITEM sd_dev_items[];
extern RES_ITEM sd_msgs_items[];
extern RES_ITEM sd_changer_items[];
extern const RES_KIND_ENTRY sd_res_kinds[];

// Installs the Storage daemon's tables in the parser; call before parse_config.
void init_stored_config_tables();

// "devicetype": a device-type keyword into an int32 (both passes).
void store_devtype(LEX* lc, RES_ITEM* item, int index, int pass);

// The Storage daemon's parser hooks.
bool stored_save_resource(LEX* lc, int type, RES_ITEM* items, int pass);
void stored_free_resource(RES* res, int type);
void stored_dump_resource(int type, RES* res, RES_SENDIT sendit, void* ctx);
