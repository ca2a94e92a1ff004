// Catalog records: the plain structures that every catalog call takes.
#pragma once

#include <cstdint>

#include "lib/base.h"
#include "lib/label_types.h"  // MEDIA_DBR.LabelType

// Width of every name held in a record, terminating NUL included.
constexpr int CATS_NAME_LENGTH = 128;
// Width of time and digest texts in the catalog's own form.
constexpr int CATS_TEXT_LENGTH = 50;

// Callers zero a record before filling it for a request; a lookup is by id
// when it is non-zero, else by name. Times are seconds since the epoch (0 is
// "never"); they are 64-bit so that they outlive 2038.


struct MEDIA_DBR {
  uint32_t MediaId;                      // catalog id; key of get (non-zero) and update
  char VolumeName[CATS_NAME_LENGTH];     // key of get when MediaId is 0
  char MediaType[CATS_NAME_LENGTH];      // media type of the volume
  uint32_t PoolId;                       // pool of the volume
  utime_t FirstWritten;                  // first write of the current use; 0 after recycling
  utime_t LastWritten;                   // last write
  utime_t LabelDate;                     // when labelled
  utime_t FirstLabelDate;                // first labelling
  int32_t LabelType;                     // LABEL_NATIVE, LABEL_ANSI, LABEL_IBM
  uint32_t VolJobs;                      // jobs written
  uint32_t VolFiles;                     // end-of-file marks written
  uint32_t VolBlocks;                    // blocks written
  uint32_t VolMounts;                    // mounts
  uint32_t VolErrors;                    // write errors
  uint32_t VolWrites;                    // write operations
  uint64_t VolBytes;                     // bytes written (1 after recycling)
  uint32_t VolParts;                     // DVD parts written
  uint64_t MaxVolBytes;                  // byte limit, 0 none
  uint64_t VolCapacityBytes;             // estimated capacity
  uint64_t VolReadTime;                  // microseconds spent reading
  uint64_t VolWriteTime;                 // microseconds spent writing
  uint64_t VolRetention;                 // seconds
  int64_t VolUseDuration;                // seconds; 0 or negative: none
  uint32_t MaxVolJobs;                   // job limit, 0 none
  uint32_t MaxVolFiles;                  // file limit, 0 none
  int32_t Recycle;                       // 1 when the volume may be recycled
  int32_t Slot;                          // autochanger slot, 0 none
  int32_t Enabled;                       // 1 enabled, 0 disabled, 2 archived
  int32_t InChanger;                     // 1 when in the changer of StorageId
  uint32_t StorageId;                    // Storage last used
  uint32_t EndFile;                      // last file position written
  uint32_t EndBlock;                     // last block position written
  uint32_t RecycleCount;                 // times recycled
  char VolStatus[20];                    // "Append", "Full", "Used", ...
  bool first_written_set;                // update also writes FirstWritten
  bool label_date_set;                   // update also writes LabelDate
};

struct POOL_DBR {
  uint32_t PoolId;                       // catalog id; key of get and update
  char Name[CATS_NAME_LENGTH];           // key of get when PoolId is 0
  uint32_t NumVols;                      // volumes in the pool
  uint32_t MaxVols;                      // volume limit, 0 none
  int32_t LabelType;                     // label type of new volumes
  int32_t UseOnce;                       // Use Volume Once
  int32_t UseCatalog;                    // Use Catalog
  int32_t AutoPrune;                     // AutoPrune
  int32_t Recycle;                       // Recycle, copied into new volumes
  uint64_t VolRetention;                 // seconds
  uint64_t VolUseDuration;               // seconds
  uint32_t MaxVolJobs;
  uint32_t MaxVolFiles;
  uint64_t MaxVolBytes;
  char PoolType[CATS_NAME_LENGTH];       // Pool Type word
  char LabelFormat[CATS_NAME_LENGTH];    // Label Format, "*" when none
};

struct JOB_DBR {
  uint32_t JobId;                        // catalog id; key of get; filled by create
  char Job[CATS_NAME_LENGTH];            // unique job name
  char Name[CATS_NAME_LENGTH];           // Job resource name
  int32_t JobType;                       // type letter
  int32_t JobLevel;                      // level letter
  int32_t JobStatus;                     // status letter
  uint32_t ClientId;
  uint32_t PoolId;
  uint32_t FileSetId;
  uint32_t PriorJobId;                   // job a migration copied, else 0
  utime_t SchedTime;
  utime_t StartTime;
  utime_t EndTime;
  utime_t RealEndTime;                   // end time kept for selections by age
  uint64_t JobTDate;                     // time stamp, order key of restore selection
  uint32_t VolSessionId;
  uint32_t VolSessionTime;
  uint32_t JobFiles;
  uint32_t JobErrors;
  uint64_t JobBytes;
  uint32_t FirstIndex;
  uint32_t LastIndex;
  char StartTimeText[CATS_TEXT_LENGTH];  // StartTime in the catalog's text form
  char EndTimeText[CATS_TEXT_LENGTH];    // EndTime in the catalog's text form
  int32_t limit;                         // most rows a job listing shows, 0 all
  int32_t PurgedFiles;                   // catalog only: File rows were purged
};

struct CLIENT_DBR {
  uint32_t ClientId;                     // filled by find-or-create
  int32_t AutoPrune;
  uint64_t FileRetention;                // seconds
  uint64_t JobRetention;                 // seconds
  char Name[CATS_NAME_LENGTH];
  char Uname[256];                       // File daemon's version text
};

struct FILESET_DBR {
  uint32_t FileSetId;
  char FileSet[CATS_NAME_LENGTH];        // name
  char MD5[CATS_TEXT_LENGTH];            // Base64 digest of the file set
  char CreateTimeText[CATS_TEXT_LENGTH]; // creation time, catalog text form
};

struct JOBMEDIA_DBR {
  uint32_t JobMediaId;                   // catalog's own id
  uint32_t JobId;
  uint32_t MediaId;
  uint32_t FirstIndex;                   // first FileIndex of the stretch
  uint32_t LastIndex;                    // last FileIndex of the stretch
  uint32_t StartFile;
  uint32_t EndFile;
  uint32_t StartBlock;
  uint32_t EndBlock;
  int32_t Copy;
};

struct COUNTER_DBR {
  char Counter[CATS_NAME_LENGTH];        // name; key
  int32_t MinValue;
  int32_t MaxValue;
  int32_t CurrentValue;
  char WrapCounter[CATS_NAME_LENGTH];    // counter of the wraps, empty when none
};

struct STORAGE_DBR {
  uint32_t StorageId;
  char Name[CATS_NAME_LENGTH];
  int32_t AutoChanger;
  bool created;                          // find-or-create inserted the row
};

struct MEDIATYPE_DBR {
  uint32_t MediaTypeId;                  // filled by the catalog
  char MediaType[CATS_NAME_LENGTH];
  int32_t ReadOnly;                      // always 0 from the Director
};

// Digest texts are Base64, at most 86 characters.
constexpr int CATS_DIGEST_LENGTH = 100;

struct ATTR_DBR {
  char* fname;                           // full path and name (caller's buffer)
  char* link;                            // link target (caller's buffer), may be null
  char* attr;                            // encoded attributes (caller's buffer)
  uint32_t FileIndex;
  int32_t Stream;
  uint32_t JobId;
  FileId_t FileId;                       // filled by the insert
  char Digest[CATS_DIGEST_LENGTH];       // digest text, empty when none
  int32_t DigestType;                    // 0 none, 1 MD5, 2 SHA1, 3 SHA256, 4 SHA512
};

struct FILE_DBR {
  FileId_t FileId;
  uint32_t JobId;                        // when set, the lookup is limited to this job
  char LStat[256];                       // encoded attributes
  char Digest[CATS_DIGEST_LENGTH];       // digest text, empty when none
  int32_t DigestType;
  uint32_t FileIndex;
};

struct VOL_PARAMS {
  char VolumeName[CATS_NAME_LENGTH];
  char MediaType[CATS_NAME_LENGTH];
  char Storage[CATS_NAME_LENGTH];        // Storage the volume was written with
  int32_t Copy;                          // catalog only: copy number of the stretch
  uint32_t FirstIndex;
  uint32_t LastIndex;
  uint32_t StartFile;
  uint32_t EndFile;
  uint32_t StartBlock;
  uint32_t EndBlock;
  int32_t Slot;
};
