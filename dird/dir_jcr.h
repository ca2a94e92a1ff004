// The Director's part of a job record: resources, storages, catalog records and counters of one job.
#pragma once

#include <pthread.h>

#include <vector>

#include "cats/cats.h"
#include "dird/dird_conf.h"
#include "dird/inc_conf.h"
#include "dird/run_conf.h"
#include "lib/alist.h"
#include "lib/jcr.h"
#include "lib/mem_pool.h"

// One storage choice and the text saying where it came from.
struct JobCatState;

struct USTORE {
  STORE* store = nullptr;
  const char* store_source = "unknown source";
};

// Made with new_dir_jcr (dird/job.h); freed by its last b_free_jcr, which
// runs dird_free_jcr first.
struct DIR_JCR : public JCR {
  pthread_t sd_reader_thread{};        // Storage daemon message thread, zero while none
  pthread_cond_t end_condition;        // broadcast when that thread ends
  bool sd_reader_done = false;

  JOB* job = nullptr;                  // the Job resource
  JOB* verify_job = nullptr;           // the Job to verify
  alist* read_storages = nullptr;      // STORE references, not owned
  STORE* rstore = nullptr;             // chosen read Storage
  alist* write_storages = nullptr;     // STORE references, not owned
  STORE* wstore = nullptr;             // chosen write Storage
  CLIENT* client = nullptr;
  POOL* pool = nullptr;
  POOL* rpool = nullptr;               // read pool of a migration
  POOL* full_pool = nullptr;
  POOL* inc_pool = nullptr;
  POOL* diff_pool = nullptr;
  bool run_pool_override = false;      // the pool came from a Run line or a console override
  bool run_full_pool_override = false;
  bool run_inc_pool_override = false;
  bool run_diff_pool_override = false;
  FILESET* fileset = nullptr;
  CATALOG* catalog = nullptr;
  MSGS* messages = nullptr;

  uint32_t SDJobFiles = 0;             // as the Storage daemon reported them
  uint64_t SDJobBytes = 0;
  uint32_t SDErrors = 0;
  int32_t SDJobStatus = 0;
  int32_t FDJobStatus = 0;             // as the File daemon reported it
  uint64_t ReadBytes = 0;              // bytes the File daemon read, before compression
  uint32_t failed_clones = 0;          // clone jobs ("run" lines) that did not start
  utime_t write_start = 0;             // when the job first started running: volumes written since may hold its data
  struct WrittenVolume {
    uint32_t MediaId;
    uint32_t RecycleCount;             // when the volume was named to the Storage daemon
  };
  std::vector<WrittenVolume> written_volumes;  // every volume named to the job's Storage daemon
  uint32_t reload_slots = 0;           // bit i: the replaced configuration in reload slot i is held by this job

  uint32_t ExpectedFiles = 0;          // files a restore or verify expects
  uint32_t MediaId = 0;                // the volume last named to the Storage daemon
  uint32_t FileId = 0;                 // the last attribute stored
  uint32_t FileIndex = 0;
  POOLMEM* fname = nullptr;            // file-name buffer for catalog inserts

  JOB_DBR job_record{};                // this job's catalog record
  JOB_DBR prior_job_record{};          // the job a verify or migration reads
  DIR_JCR* mig_jcr = nullptr;          // the job record a migration writes

  char fileset_create_time[50] = {};
  char since[50] = {};                 // ", since=" text of an Incremental or Differential job
  uint32_t RestoreJobId = 0;
  POOLMEM* client_version_text = nullptr;

  POOLMEM* pool_origin = nullptr;      // where the pool and storages came from
  POOLMEM* read_pool_origin = nullptr;
  POOLMEM* read_storage_origin = nullptr;
  POOLMEM* write_storage_origin = nullptr;

  int32_t replace = 0;                 // restore replace letter
  int32_t NumVols = 0;                 // pool volume count for label formats
  int32_t reschedule_count = 0;

  bool gui = false;                    // a console's control record: the session is in gui mode ("gui on|off")
  bool spool_data = false;
  bool resources_acquired = false;     // the job queue counted this job on its resources
  bool end_condition_ready = false;    // end_condition initialised
  bool file_name_printed = false;
  bool write_part_after_job = false;
  bool cloned = false;                 // started by a clone line: no clones of its own
  bool unlink_bootstrap = false;       // the bootstrap file was generated: delete it at the end
  bool VSS = false;
  bool Encrypt = false;

  B_DB* db = nullptr;                  // the job's catalog handle
  B_DB* db_batch = nullptr;            // spare handle for attribute batches
  JobCatState* cat_state = nullptr;    // catalog request state (dird/catreq.cpp), owned
  char* where = nullptr;               // restore location (owned)
  POOLMEM* stime = nullptr;            // since time text
  utime_t since_utime = 0;             // the same instant in seconds, from the catalog row; 0: none
  POOLMEM* attr = nullptr;             // attribute buffer
  ATTR_DBR* ar = nullptr;              // attribute record being built

  // What the job queue took for this job, given back exactly when it ends.
  STORE* acq_rstore = nullptr;
  STORE* acq_wstore = nullptr;
  CLIENT* acq_client = nullptr;
  JOB* acq_job = nullptr;

  bool end_claimed = false;            // the end record, AfterJob scripts and report are done
};

// The record as the Director's part; every record of this daemon is one.
inline DIR_JCR* dir_jcr(JCR* jcr) { return static_cast<DIR_JCR*>(jcr); }

// True for the job types run by the migration routines (dird/migrate.h):
// each reads one earlier job from its pool and writes it to the next pool.
inline bool is_migration_type(int job_type) {
  return job_type == JOBTYPE_MIGRATE || job_type == JOBTYPE_COPY || job_type == JOBTYPE_ARCHIVE;
}
