// Storage daemon types shared across the daemon: a volume's catalog values and the job record's Storage daemon part.
#pragma once

#include <cstdint>

#include "lib/base.h"
#include "lib/jcr.h"
#include "lib/mem_pool.h"

struct DCR;

// Selector of dir_get_volume_info: the volume is wanted for writing or reading.
enum { VOL_INFO_FOR_WRITE = 0, VOL_INFO_FOR_READ = 1 };

// Catalog values of one volume. A DCR holds the values wanted for its job, a
// DEVICE those of the mounted volume. The Director fills most of them; the
// read counters and VolCatRecycles are kept here only.
struct VOL_CATALOG_INFO {
  uint32_t VolCatJobs;
  uint32_t VolCatFiles;
  uint32_t VolCatBlocks;
  uint64_t VolCatBytes;
  uint32_t VolCatParts;
  uint32_t VolCatMounts;
  uint32_t VolCatErrors;
  uint32_t VolCatWrites;
  uint32_t VolCatReads;            // blocks read from the mounted volume
  uint64_t VolCatRBytes;           // bytes read from the mounted volume
  uint32_t VolCatRecycles;
  uint32_t EndFile;
  uint32_t EndBlock;
  int32_t LabelType;               // LABEL_NATIVE, LABEL_ANSI or LABEL_IBM
  int32_t Slot;                    // 0 or less: no slot
  uint32_t VolCatMaxJobs;
  uint32_t VolCatMaxFiles;
  uint64_t VolCatMaxBytes;         // 0: no limit
  uint64_t VolCatCapacityBytes;
  uint64_t VolCatReadTime;
  uint64_t VolCatWriteTime;
  uint64_t MediaId;
  uint64_t VolCatFirstWritten;     // time of the first block written
  bool InChanger;
  char VolCatStatus[20];
  char VolCatName[MAX_NAME_LENGTH];
};

// The Storage daemon's part of a job record: the fields the device layer
// reads and counts. The job set-up owns the record's life and fills the rest.
struct SD_JCR : JCR {
  SD_JCR();
  ~SD_JCR() override;
  SD_JCR(const SD_JCR&) = delete;
  SD_JCR& operator=(const SD_JCR&) = delete;

  DCR* read_dcr = nullptr;         // the job's DCR for reading
  DCR* dcr = nullptr;              // the job's DCR for writing
  POOLMEM* job_name;               // Job resource name
  POOLMEM* fileset_name;
  POOLMEM* fileset_md5;            // FileSet digest as the Director sent it
  int32_t NumWriteVolumes = 0;     // volumes written by the job so far
  int32_t NumReadVolumes = 0;
  int32_t CurReadVolume = 0;
  bool ignore_label_errors = false;
  int32_t label_errors = 0;        // label failures met outside polling
  int32_t wait_min = 0;            // the job's copy of the operator-wait timers
  int32_t wait_max = 0;
  int32_t wait_count_limit = 0;
  int32_t wait_interval = 0;
  int32_t wait_remaining = 0;
  int32_t wait_count = 0;
};

// The Storage daemon part of a job record, or null when jcr is null or not a
// Storage daemon record.
SD_JCR* sd_jcr(JCR* jcr);

// Daemon option -p: read past bad blocks and unreadable labels. Reading only:
// it never lets a volume be overwritten.
extern bool proceed_on_errors;
