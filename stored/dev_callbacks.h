// The calls the device layer makes into Director requests, volume mounting,
// the in-use volume list, spooling, changers, ANSI/IBM labels and DVD parts.
#pragma once

#include <cstdint>

class DEVICE;
struct DCR;

// One table of hooks, installed by the code that provides them. A hook left
// unset fails: it reports "<what> is not available yet" in the device's
// errmsg and returns its failure value, so nothing pretends to work.
struct DEV_CALLBACKS {
  // Director requests.
  bool (*dir_create_jobmedia_record)(DCR* dcr);
  bool (*dir_update_volume_info)(DCR* dcr, bool label);
  bool (*dir_get_volume_info)(DCR* dcr, int rw);
  // Mount the next volume for writing; release: release the current one first.
  bool (*mount_next_write_volume)(DCR* dcr, bool release);
  // In-use volume list: enter the DCR's device's volume, forget the device's.
  void (*new_volume)(DCR* dcr, const char* name);
  void (*free_volume)(DEVICE* dev);
  // Data spooling: write the DCR's block to its spool file.
  bool (*write_block_to_spool_file)(DCR* dcr);
  // Changer: the slot loaded in the drive (-1 unknown); no changer: unset is fine.
  int (*get_autochanger_loaded_slot)(DCR* dcr);
  // Mount command of a device that requires mounting.
  bool (*mount)(DEVICE* dev, int timeout);
  // ANSI/IBM tape labels; native labels never reach these.
  bool (*write_ansi_ibm_labels)(DCR* dcr, int kind, const char* volname);
  int (*read_ansi_ibm_label)(DCR* dcr);
  // DVD parts.
  int (*open_dvd_device)(DEVICE* dev, DCR* dcr, int mode);
  int (*dvd_open_next_part)(DCR* dcr);
  bool (*dvd_write_part)(DCR* dcr);
  bool (*update_freespace)(DEVICE* dev);
  int64_t (*lseek_dvd)(DCR* dcr, int64_t offset, int whence);
  bool (*truncate_dvd)(DCR* dcr);
};

// The hooks in force; every field is non-null (unset ones are the failing
// defaults).
const DEV_CALLBACKS& dev_callbacks();

// Installs hooks; null fields of `cb` keep the failing defaults. Not thread
// safe: call at start-up, before devices are used (tests: per test).
void set_dev_callbacks(const DEV_CALLBACKS& cb);

// Back to the failing defaults only.
void reset_dev_callbacks();

// Kinds of ANSI/IBM label sets.
enum { ANSI_VOL_LABEL = 0, ANSI_EOF_LABEL = 1, ANSI_EOV_LABEL = 2 };

// The label type of the DCR's volume: the Device resource's, or the
// catalog's (from the volume's Pool) when the Device's is native.
int volume_label_type(DCR* dcr);

// The ANSI/IBM label set of `kind` for the DCR's volume: nothing and true for
// native labels, else through the hook.
bool write_ansi_ibm_labels(DCR* dcr, int kind, const char* volname);
