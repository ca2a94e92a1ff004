// The hooks the device layer calls into later stages, and their failing
// defaults.
#include "stored/dev_callbacks.h"

#include <cerrno>

#include "lib/message.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/spool.h"

namespace {

// Besides the text, dev_errno is set to ENOSYS, so a caller that looks at the number sees the
// failure too. A null dev leaves only the debug message.
void not_available(DEVICE* dev, const char* what) {
  if (dev) {
    dev->dev_errno = ENOSYS;
    Mmsg(dev->errmsg, "%s is not available yet.\n", what);
  }
  Dmsg(10, "%s is not available yet.\n", what);
}

// Lets the defaults below take a null DCR: not_available() then gets a null device and skips it.
DEVICE* dev_of(DCR* dcr) { return dcr ? dcr->dev : nullptr; }

// Copies the hook's failure text into the job's errmsg, where the callers
// of Director requests look for it.
void not_available_job(DCR* dcr, const char* what) {
  not_available(dev_of(dcr), what);
  if (dcr && dcr->jcr) Mmsg(dcr->jcr->errmsg, "%s is not available yet.\n", what);
}

bool def_create_jobmedia(DCR* dcr) {
  not_available_job(dcr, "Creating JobMedia records");
  return false;
}
bool def_update_volume_info(DCR* dcr, bool) {
  not_available_job(dcr, "Updating volume catalog values");
  return false;
}
bool def_get_volume_info(DCR* dcr, int) {
  not_available_job(dcr, "Asking the Director for volume values");
  return false;
}
bool def_mount_next_write_volume(DCR* dcr, bool) {
  not_available_job(dcr, "Mounting the next volume");
  return false;
}
// The in-use volume list does not exist until the reservation code
// installs it; there is then nothing to enter a volume into or forget.
void def_new_volume(DCR*, const char*) {}
void def_free_volume(DEVICE*) {}
// -1 stands for an unknown slot; 0 would claim that the drive is empty.
int def_loaded_slot(DCR* dcr) {
  not_available(dev_of(dcr), "The autochanger");
  return -1;
}
bool def_mount(DEVICE* dev, int) {
  not_available(dev, "Mounting a device that requires mount");
  return false;
}
bool def_write_ansi(DCR* dcr, int, const char*) {
  not_available_job(dcr, "ANSI and IBM labels");
  return false;
}
// Leaves dev->label_type as it was. read_label_as_typed_on_tape() ignores the value returned here
// and decides by that field.
int def_read_ansi(DCR* dcr) {
  not_available_job(dcr, "ANSI and IBM labels");
  return 4;  // VOL_IO_FAILED
}
int def_open_dvd(DEVICE* dev, DCR*, int) {
  not_available(dev, "DVD parts");
  return -1;
}
int def_dvd_next_part(DCR* dcr) {
  not_available(dev_of(dcr), "DVD parts");
  return -1;
}
bool def_dvd_write_part(DCR* dcr) {
  not_available(dev_of(dcr), "DVD parts");
  return false;
}
bool def_update_freespace(DEVICE* dev) {
  not_available(dev, "DVD free space");
  // Clearing the bit keeps is_freespace_ok() from vouching for a free_space figure that was not
  // refreshed.
  if (dev) dev->clear_state(ST_FREESPACE_OK);
  return false;
}
int64_t def_lseek_dvd(DCR* dcr, int64_t, int) {
  not_available(dev_of(dcr), "DVD parts");
  // Set after the reporting calls, which could change errno themselves; like lseek(), the failure
  // is -1 with errno.
  errno = ENOSYS;
  return -1;
}
bool def_truncate_dvd(DCR* dcr) {
  not_available(dev_of(dcr), "DVD parts");
  return false;
}

// Filled by position, so the order must be that of the DEV_CALLBACKS fields. Several hooks share a
// signature, for example dir_create_jobmedia_record and truncate_dvd, and swapping two of those
// still compiles. The spooling entry is the real write_block_to_spool_file(), not a failing stub.
const DEV_CALLBACKS defaults = {
    def_create_jobmedia, def_update_volume_info, def_get_volume_info, def_mount_next_write_volume,
    def_new_volume,      def_free_volume,        write_block_to_spool_file,         def_loaded_slot,
    def_mount,           def_write_ansi,         def_read_ansi,       def_open_dvd,
    def_dvd_next_part,   def_dvd_write_part,     def_update_freespace, def_lseek_dvd,
    def_truncate_dvd,
};

DEV_CALLBACKS current = defaults;

// A null src selects def, not what dst held before. The single type F makes the compiler reject a
// line that mixes hooks of different signatures.
template <class F>
void take(F& dst, F src, F def) {
  dst = src ? src : def;
}

}  // namespace

const DEV_CALLBACKS& dev_callbacks() { return current; }

// Replaces the whole table: a second call that sets only mount puts the other hooks back to their
// defaults. To change one hook, copy dev_callbacks(), alter the copy and pass that. A new hook
// needs a line here as well as in defaults, or installing it has no effect.
void set_dev_callbacks(const DEV_CALLBACKS& cb) {
  take(current.dir_create_jobmedia_record, cb.dir_create_jobmedia_record, defaults.dir_create_jobmedia_record);
  take(current.dir_update_volume_info, cb.dir_update_volume_info, defaults.dir_update_volume_info);
  take(current.dir_get_volume_info, cb.dir_get_volume_info, defaults.dir_get_volume_info);
  take(current.mount_next_write_volume, cb.mount_next_write_volume, defaults.mount_next_write_volume);
  take(current.new_volume, cb.new_volume, defaults.new_volume);
  take(current.free_volume, cb.free_volume, defaults.free_volume);
  take(current.write_block_to_spool_file, cb.write_block_to_spool_file, defaults.write_block_to_spool_file);
  take(current.get_autochanger_loaded_slot, cb.get_autochanger_loaded_slot, defaults.get_autochanger_loaded_slot);
  take(current.mount, cb.mount, defaults.mount);
  take(current.write_ansi_ibm_labels, cb.write_ansi_ibm_labels, defaults.write_ansi_ibm_labels);
  take(current.read_ansi_ibm_label, cb.read_ansi_ibm_label, defaults.read_ansi_ibm_label);
  take(current.open_dvd_device, cb.open_dvd_device, defaults.open_dvd_device);
  take(current.dvd_open_next_part, cb.dvd_open_next_part, defaults.dvd_open_next_part);
  take(current.dvd_write_part, cb.dvd_write_part, defaults.dvd_write_part);
  take(current.update_freespace, cb.update_freespace, defaults.update_freespace);
  take(current.lseek_dvd, cb.lseek_dvd, defaults.lseek_dvd);
  take(current.truncate_dvd, cb.truncate_dvd, defaults.truncate_dvd);
}

void reset_dev_callbacks() { current = defaults; }

// A non-native type in the resource wins over the catalog; the DCR's own resource is asked before
// the device's. With a native resource and an ANSI LabelType in dcr->VolCatInfo the result is
// ANSI, which is why read_label_as_typed_on_tape() stores the type it found there.
int volume_label_type(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  int label_type = dcr->device ? dcr->device->label_type : (dev->device ? dev->device->label_type : LABEL_NATIVE);
  return label_type == LABEL_NATIVE ? dcr->VolCatInfo.LabelType : label_type;
}

bool write_ansi_ibm_labels(DCR* dcr, int kind, const char* volname) {
  // Tested before the hook is called, so native volumes succeed even while the failing default is
  // installed.
  if (volume_label_type(dcr) == LABEL_NATIVE) return true;
  return current.write_ansi_ibm_labels(dcr, kind, volname);
}
