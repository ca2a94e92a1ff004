// One job's use of one device (DCR): the record the device layer works through.
#pragma once

#include <cstdint>

#include "lib/base.h"
#include "lib/dlist.h"
#include "stored/stored.h"

class DEVICE;
struct DEVRES;
struct DEV_BLOCK;
struct DEV_RECORD;
struct JCR;

// The record only; creating, attaching and freeing DCRs belongs to the
// device acquisition code. A DCR owns its block and record.
struct DCR {
  dlink link{};                    // membership in the device's attached_dcr_list
  JCR* jcr = nullptr;              // owning job (may be null)
  DEVICE* dev = nullptr;
  DEVRES* device = nullptr;        // the device's Device resource
  DEV_BLOCK* block = nullptr;      // owned block buffer
  DEV_RECORD* rec = nullptr;       // owned record
  int32_t spool_fd = -1;           // data spool file, -1 when none
  bool spool_data = false;
  bool spooling = false;           // blocks currently go to the spool file
  bool despooling = false;
  bool despool_wait = false;
  bool device_locked = false;      // the caller already holds the device lock
  bool volume_changed = false;     // a new volume was mounted
  bool WroteVol = false;           // data written since the last JobMedia record
  bool file_changed = false;       // a new tape file was started
  bool reserved = false;
  bool any_volume = false;
  bool is_attached = false;        // in the device's attached_dcr_list
  uint32_t first_file_index = 0;   // FileIndex range since the last JobMedia record
  uint32_t last_file_index = 0;
  uint32_t EndFile = 0;            // volume range of the current JobMedia record
  uint32_t StartFile = 0;
  uint32_t StartBlock = 0;
  uint32_t EndBlock = 0;
  // MediaId of the volume the current JobMedia range lies on, taken when the
  // range starts: after another job's volume change the device already
  // describes the next volume while this range still belongs to the last.
  uint64_t VolMediaId = 0;
  uint64_t job_spool_size = 0;
  uint64_t max_job_spool_size = 0;
  char VolumeName[MAX_NAME_LENGTH] = "";
  char pool_name[MAX_NAME_LENGTH] = "";
  char pool_type[MAX_NAME_LENGTH] = "";
  char media_type[MAX_NAME_LENGTH] = "";
  char dev_name[MAX_NAME_LENGTH] = "";
  int32_t Copy = 0;
  int32_t Stripe = 0;
  VOL_CATALOG_INFO VolCatInfo{};
};
