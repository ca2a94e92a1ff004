// One job's use of a device: making and freeing DCRs, acquiring a device
// for reading or appending, and releasing it at the end of the job.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base.h"

class DEVICE;
struct DCR;
struct JCR;

// One volume of a job's restore list (filled from the bootstrap).
struct READ_VOLUME {
  char VolumeName[MAX_NAME_LENGTH];
  char MediaType[MAX_NAME_LENGTH];
  char device[MAX_NAME_LENGTH];   // Device or Autochanger name for a media type change
  int32_t Slot;
};

// Sets the job's restore volume list (copied; an empty list clears it) and
// NumReadVolumes; frees it with free_job_read_volumes.
void set_job_read_volumes(JCR* jcr, const std::vector<READ_VOLUME>& vols);
void free_job_read_volumes(JCR* jcr);

// A new zeroed DCR for `jcr` (may be null). With a device: its block,
// record and spool limit, attached when the device is open and the job is
// not a system job (under the device mutex: call without holding it).
// Never null; the caller frees it with free_dcr or release_device.
DCR* new_dcr(JCR* jcr, DEVICE* dev);
// Gives back the DCR's reservation (under the device mutex: call without
// it or the reservations lock), detaches it, drops its unused volume claims
// and wakes every job waiting for a device.
void detach_dcr_from_dev(DCR* dcr);
// Detaches and frees the DCR, its block and record; clears the job's dcr
// when it is this one.
void free_dcr(DCR* dcr);

// Mounts the job's next restore volume and verifies its label. The device
// is blocked meanwhile; the reservation is given back in every outcome.
bool acquire_device_for_read(DCR* dcr);
// Mounts an appendable volume (or keeps the mounted one) and counts the job
// as a writer. Returns the DCR, or null on failure with job messages.
DCR* acquire_device_for_append(DCR* dcr);
// Ends the job's use of the device: JobMedia record, end-of-file mark,
// catalog update, close when idle, alert command (run after the device lock
// is released, with a time limit). Frees the DCR; true.
bool release_device(DCR* dcr);

// Time limit of the alert command in seconds.
constexpr int ALERT_COMMAND_WAIT = 300;
