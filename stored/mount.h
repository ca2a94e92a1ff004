// Mounting volumes: the next appendable volume for writing (Director,
// changer, operator, labels) and the next volume of a restore.
#pragma once

struct DCR;
struct JCR;

// Director requests used here, installed by the Director-request code. A
// request left unset fails with "... is not available yet" in the job's
// errmsg.
struct DEVUSE_DIR_REQUESTS {
  bool (*dir_find_next_appendable_volume)(DCR* dcr);
  bool (*dir_ask_sysop_to_mount_volume)(DCR* dcr);
  bool (*dir_ask_sysop_to_create_appendable_volume)(DCR* dcr);
  bool (*dir_send_job_status)(JCR* jcr);
};
// Null fields keep the failing defaults.
void set_devuse_dir_requests(const DEVUSE_DIR_REQUESTS& req);
void reset_devuse_dir_requests();
const DEVUSE_DIR_REQUESTS& devuse_dir_requests();

// Installs this layer's device hooks (mounting the next volume, the loaded
// slot, device mount commands) and the in-use volume list.
void install_device_use_hooks();

// Results of try_autolabel.
enum {
  TRY_NEXT_VOLUME = 1,  // this volume cannot be used: start a new pass
  TRY_READ_LABEL = 2,   // a label was written: read it back
  TRY_ERROR = 3,        // give up with failure
  TRY_DEFAULT = 4,      // no autolabel decision
};

// Readies the device for appending to a volume the Director accepts: true
// with the device in ST_APPEND at the end of data. `release`: give up the
// mounted volume first. The caller has the device blocked.
bool mount_next_write_volume(DCR* dcr, bool release);
// Labels a blank (or, off tape, recycled) volume when the device may.
int try_autolabel(DCR* dcr, bool opened);
// Marks the DCR's volume "Error" in the catalog.
void mark_volume_in_error(DCR* dcr);
// Forgets the device's volume and closes (or rewinds) the device.
void release_volume(DCR* dcr);
// Moves a restore to the next volume of its list; false when none.
bool mount_next_read_volume(DCR* dcr);
