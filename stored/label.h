// Volume and session labels: their contents, serialized bodies, reading and
// checking the label of a mounted volume, and labelling volumes.
#pragma once

#include <cstdint>

#include "lib/base.h"

class DEVICE;
struct DCR;
struct DEV_RECORD;

// Result codes of read_dev_volume_label.
enum {
  VOL_OK = 2,
  VOL_UNLABELED = 3,
  VOL_IO_FAILED = 4,
  VOL_NAME_ERROR = 5,
  VOL_VERSION_ERROR = 7,
  VOL_LABEL_ERROR = 8,
  VOL_NO_MEDIA = 9,
};

// Label identification texts and version.
constexpr char WyvornId[] = "Wyvorn 1.0 immortal\n";
constexpr char OldWyvornId[] = "Wyvorn 0.9 mortal\n";
constexpr uint32_t WyvornTapeVersion = 11;
constexpr uint32_t OldCompatibleWyvornTapeVersion1 = 10;
constexpr uint32_t OldCompatibleWyvornTapeVersion2 = 9;
// Largest serialized label body.
constexpr uint32_t MAX_LABEL_BODY = 1024;

struct Volume_Label {
  int32_t LabelType;               // PRE_LABEL or VOL_LABEL
  uint32_t LabelSize;              // serialized size of the label read
  char Id[32];
  uint32_t VerNum;
  double label_date;               // versions below 11
  double label_time;
  btime_t label_btime;             // version 11
  btime_t write_btime;
  double write_date;
  double write_time;
  char VolumeName[MAX_NAME_LENGTH];
  char PrevVolumeName[MAX_NAME_LENGTH];
  char PoolName[MAX_NAME_LENGTH];
  char PoolType[MAX_NAME_LENGTH];
  char MediaType[MAX_NAME_LENGTH];
  char HostName[MAX_NAME_LENGTH];
  char LabelProg[50];
  char ProgVersion[50];
  char ProgDate[50];
};

struct Session_Label {
  char Id[32];
  uint32_t VerNum;
  uint32_t JobId;
  btime_t write_btime;             // version 11
  double write_date;               // older versions
  double write_time;
  char PoolName[MAX_NAME_LENGTH];
  char PoolType[MAX_NAME_LENGTH];
  char JobName[MAX_NAME_LENGTH];
  char ClientName[MAX_NAME_LENGTH];
  char Job[MAX_NAME_LENGTH];       // unique job name
  char FileSetName[MAX_NAME_LENGTH];
  char FileSetMD5[MAX_NAME_LENGTH];
  uint32_t JobType;
  uint32_t JobLevel;
  // End of session only.
  uint32_t JobFiles;
  uint64_t JobBytes;
  uint32_t StartBlock;
  uint32_t EndBlock;
  uint32_t StartFile;
  uint32_t EndFile;
  uint32_t JobErrors;
  uint32_t JobStatus;
};

// Checks the label of the medium in the DCR's device against the DCR's
// VolumeName (empty or "*..." accepts any). The reason of a failure is in the
// job's errmsg (or the device's when there is no job).
int read_dev_volume_label(DCR* dcr);

// Labels (relabel: truncates first) the mounted medium with a PRE_LABEL.
// False with the reason in the device's errmsg.
bool write_new_volume_label_to_dev(DCR* dcr, const char* VolName, const char* PoolName,
                                   bool relabel, bool dvdnow);

// Writes the label again as VOL_LABEL before the first job writes
// (recycle: truncates first) and marks the volume "Append".
bool rewrite_volume_label(DCR* dcr, bool recycle);

// Empties the DCR's block and puts the device's label into it, block number 0.
bool write_volume_label_to_block(DCR* dcr);

// Fills the device's vol_label for a new label.
void create_volume_label(DEVICE* dev, const char* VolName, const char* PoolName, bool dvdnow);
// Serializes the device's vol_label into rec.
void create_volume_label_record(DCR* dcr, DEV_RECORD* rec);
// Fills the device's vol_label from a label record; false (device errmsg
// says why) for a record that is not a well-formed volume label.
bool unser_volume_label(DEVICE* dev, DEV_RECORD* rec);

// Serializes a session label (SOS_LABEL or EOS_LABEL) of the DCR's job.
void create_session_label(DCR* dcr, DEV_RECORD* rec, int label);
// Puts an SOS or EOS label into the DCR's block.
bool write_session_label(DCR* dcr, int label);
// Fills a session label from a record; false for a malformed body.
bool unser_session_label(Session_Label* label, DEV_RECORD* rec);

// Printed dumps for debugging.
void dump_volume_label(DEVICE* dev);
void dump_session_label(DEV_RECORD* rec, const char* type);
void dump_label_record(DEVICE* dev, DEV_RECORD* rec, bool verbose);
