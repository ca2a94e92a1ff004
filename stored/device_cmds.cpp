// The Director's device commands and their table: label, relabel, mount,
// unmount, release, readlabel and the autochanger requests.
#include "stored/device_cmds.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "lib/bsock.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/label_types.h"
#include "lib/locks.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/scan.h"
#include "stored/acquire.h"
#include "stored/autochanger.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/dircmd.h"
#include "stored/label.h"
#include "stored/lock.h"
#include "stored/mount_cmd.h"
#include "stored/mount.h"
#include "stored/stored_conf.h"
#include "stored/vol_mgr.h"
#include "stored/wait.h"

namespace {

const char NOT_FOUND[] = "3999 Device \"%s\" not found or could not be opened.\n";
const char NOT_LABELED[] =
    "3905 Device %s open but no Wyvorn volume is mounted.\n"
    "If this is not a blank tape, try unmounting and remounting the Volume.\n";
const char CANNOT_MOUNT[] = "3902 Cannot mount Volume on Storage Device %s because:\n%s";

// The line did not scan: it is kept in the job's errmsg and named in the reply.
void scan_error(JCR* jcr, const char* reply) {
  pm_strcpy(jcr->errmsg, jcr->dir_bsock->msg);
  bnet_fsend(jcr->dir_bsock, reply, jcr->errmsg);
}

// Blocked by the operator or waiting for one: a label may take the device
// over, since the waiting job keeps waiting until the lock is given back.
bool operator_blocked(const DEVICE* dev) {
  int b = dev->dev_blocked;
  return b == BST_UNMOUNTED || b == BST_WAITING_FOR_SYSOP || b == BST_UNMOUNTED_WAITING_FOR_SYSOP;
}

// Finds the device, runs `act` on its DCR with the device mutex held, frees
// the DCR; answers 3999 when there is no such device.
template <class Act>
void on_device(JCR* jcr, char* name, int drive, Act act) {
  DCR* dcr = find_device(jcr, name, drive);
  if (!dcr) {
    bnet_fsend(jcr->dir_bsock, NOT_FOUND, name);
    return;
  }
  DEVICE* dev = dcr->dev;
  P(dev->mutex);
  act(dcr, dev);
  V(dev->mutex);
  free_dcr(dcr);
}

// Puts `volume` (may be empty) and `slot` into the DCR and lets the changer
// load that slot: 1 loaded, 0 nothing to load, -1 changer error.
int load_slot(DCR* dcr, const char* volume, int slot) {
  bstrncpy(dcr->VolumeName, volume, sizeof(dcr->VolumeName));
  dcr->VolCatInfo.Slot = slot;
  dcr->VolCatInfo.InChanger = slot > 0;
  return autoload_device(dcr, 0, dcr->jcr->dir_bsock);
}

// Whether the label just read allows writing the new one; otherwise the
// refusal has been sent. A plain label writes only on a medium that reads as
// unlabelled: a label read failure never counts as "no label", since the
// medium may well hold one.
bool may_write_label(DCR* dcr, int status, const char* old_name, bool relabel) {
  DEVICE* dev = dcr->dev;
  BSOCK* dir = dcr->jcr->dir_bsock;
  switch (status) {
    case VOL_OK:
    case VOL_NAME_ERROR:
    case VOL_VERSION_ERROR:
    case VOL_LABEL_ERROR:
      if (!relabel) {
        bnet_fsend(dir, "3920 Cannot label Volume because it is already labeled: \"%s\"\n",
                   dev->vol_label.VolumeName);
        return false;
      }
      if (strcmp(old_name, dev->vol_label.VolumeName) != 0) {
        bnet_fsend(dir, "3921 Wrong volume mounted.\n");
        return false;
      }
      if (dev->label_type != LABEL_NATIVE) {
        bnet_fsend(dir, "3922 Cannot relabel an ANSI/IBM labeled Volume.\n");
        return false;
      }
      return true;
    case VOL_UNLABELED:
      return true;
    case VOL_IO_FAILED:
      bnet_fsend(dir, "3912 Failed to label Volume: ERR=%s", dcr->jcr->errmsg);
      return false;
    case VOL_NO_MEDIA:
      bnet_fsend(dir, "3912 Failed to label Volume: ERR=%s\n", dev->errmsg);
      return false;
    default:
      bnet_fsend(dir, "3913 Cannot label Volume. Unknown status %d from read_volume_label()\n", status);
      return false;
  }
}

// The label type of a tape may come from its Pool, which a relabel does not
// hear of: a tape that reads as unlabelled is looked at for ANSI/IBM labels,
// and when it carries them its label is read again as a tape of that type.
// The status of the label read that counts.
int read_label_as_typed_on_tape(DCR* dcr, int status) {
  DEVICE* dev = dcr->dev;
  if (status != VOL_UNLABELED || !dev->is_tape() || volume_label_type(dcr) != LABEL_NATIVE) return status;
  if (!dev->rewind(dcr)) return status;
  dev_callbacks().read_ansi_ibm_label(dcr);
  const int found = dev->label_type;
  if (found == LABEL_NATIVE) {
    dev->rewind(dcr);
    return status;
  }
  dcr->VolCatInfo.LabelType = found;
  dev->clear_state(ST_LABEL);
  dev->vol_label.VolumeName[0] = 0;
  status = read_dev_volume_label(dcr);
  // The labels were there, whatever the read made of them.
  dev->label_type = found;
  return status == VOL_UNLABELED ? VOL_LABEL_ERROR : status;
}

// A relabel on a directory of volume files writes the new name's file, not
// the one just checked: a file that already holds data under the new name
// is another volume and is never written over. True when there is none.
bool new_volume_file_is_free(DCR* dcr, const char* old_name, const char* new_name) {
  DEVICE* dev = dcr->dev;
  if (!dev->is_file() || (dcr->device && dcr->device->changer) || strcmp(old_name, new_name) == 0) return true;
  std::string path = dev->dev_name;
  if (!path.empty() && path.back() != '/') path += '/';
  path += new_name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) return true;
  bnet_fsend(dcr->jcr->dir_bsock, "3912 Failed to label Volume: ERR=Volume \"%s\" already exists on device %s.\n",
             new_name, dev->print_name);
  return false;
}

// Labels the medium (relabel: the volume `old_name`) as `new_name` of pool
// `pool`, after loading `slot`. Called with the device mutex held; the
// device is blocked for labelling meanwhile.
void label_volume_if_ok(DCR* dcr, const char* old_name, const char* new_name, const char* pool, int slot,
                        bool relabel) {
  DEVICE* dev = dcr->dev;
  BSOCK* dir = dcr->jcr->dir_bsock;
  const char* wanted = relabel ? old_name : new_name;
  s_steal_lock hold;
  steal_device_lock(dev, &hold, BST_WRITING_LABEL);
  Dmsg(100, "Stole device %s lock, writing label.\n", dev->print_name);
  Dmsg(90, "try_autoload_device - looking for volume_info\n");
  if (load_slot(dcr, wanted, slot) >= 0) {
    if (relabel) dev->truncating = true;
    bstrncpy(dcr->VolCatInfo.VolCatName, wanted, sizeof(dcr->VolCatInfo.VolCatName));
    int mode = dev->is_tape() ? OPEN_READ_WRITE : CREATE_READ_WRITE;
    if (dev->open(dcr, mode) < 0) {
      bnet_fsend(dir, "3910 Unable to open device %s: ERR=%s\n", dev->print_name, dev->errmsg);
    } else {
      // What the medium holds decides, not a label remembered from before
      // the open (a file device may now be on another volume file).
      dev->clear_state(ST_LABEL);
      dev->vol_label.VolumeName[0] = 0;
      int status = read_dev_volume_label(dcr);
      if (relabel) status = read_label_as_typed_on_tape(dcr, status);
      bstrncpy(dcr->VolCatInfo.VolCatName, new_name, sizeof(dcr->VolCatInfo.VolCatName));
      if (may_write_label(dcr, status, old_name, relabel) &&
          (!relabel || new_volume_file_is_free(dcr, old_name, new_name))) {
        if (write_new_volume_label_to_dev(dcr, new_name, pool, relabel, true)) {
          char ed1[50];
          bstrncpy(dcr->VolumeName, new_name, sizeof(dcr->VolumeName));
          bnet_fsend(dir, "3000 OK label. VolBytes=%s DVD=%d Volume=\"%s\" Device=%s\n",
                     edit_uint64(dev->VolCatInfo.VolCatBytes, ed1), dev->is_dvd() ? 1 : 0, new_name,
                     dev->print_name);
        } else {
          bnet_fsend(dir, "3912 Failed to label Volume: ERR=%s\n", dev->errmsg);
        }
      }
    }
    dev->truncating = false;
  }
  if (!dev->is_open()) free_volume(dev);
  give_back_device_lock(dev, &hold);
}

bool do_label(JCR* jcr, bool relabel) {
  BSOCK* dir = jcr->dir_bsock;
  char dev_name[MAX_NAME_LENGTH], old_name[MAX_NAME_LENGTH] = "", new_name[MAX_NAME_LENGTH];
  char pool[MAX_NAME_LENGTH], media[MAX_NAME_LENGTH];
  int slot = 0, drive = -1;
  bool ok = relabel ? bsscanf(dir->msg,
                              "relabel %127s OldName=%127s NewName=%127s PoolName=%127s MediaType=%127s "
                              "Slot=%d drive=%d",
                              dev_name, old_name, new_name, pool, media, &slot, &drive) == 7
                    : bsscanf(dir->msg, "label %127s VolumeName=%127s PoolName=%127s MediaType=%127s Slot=%d drive=%d",
                              dev_name, new_name, pool, media, &slot, &drive) == 6;
  if (!ok) {
    scan_error(jcr, "3903 Error scanning label command: %s\n");
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  unbash_spaces(old_name);
  unbash_spaces(new_name);
  unbash_spaces(pool);
  // The names choose a file in the device's directory and fill the changer
  // command: only legal volume names go further.
  const char* bad = !is_volume_name_legal(new_name) ? new_name
                    : relabel && !is_volume_name_legal(old_name) ? old_name
                                                                 : nullptr;
  if (bad) {
    bnet_fsend(dir, "3912 Failed to label Volume: ERR=Illegal Volume name \"%s\".\n", bad);
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  on_device(jcr, dev_name, drive, [&](DCR* dcr, DEVICE* dev) {
    if (dev->get_blocked() != BST_NOT_BLOCKED && !operator_blocked(dev)) {
      // Another thread owns the device (acquiring, labelling): wait for it.
      send_dir_busy_message(dir, dev);
    } else if (!dev->is_open()) {
      Dmsg(400, "Can %slabel. Device is not open\n", relabel ? "re" : "");
      label_volume_if_ok(dcr, old_name, new_name, pool, slot, relabel);
      dev->close();
    } else if (operator_blocked(dev)) {
      Dmsg(400, "Can relabel. can_steal_lock\n");
      label_volume_if_ok(dcr, old_name, new_name, pool, slot, relabel);
    } else if (dev->is_busy()) {
      send_dir_busy_message(dir, dev);
    } else {
      Dmsg(400, "Can relabel. device not used\n");
      label_volume_if_ok(dcr, old_name, new_name, pool, slot, relabel);
    }
  });
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

bool label_cmd(JCR* jcr) { return do_label(jcr, false); }
bool relabel_cmd(JCR* jcr) { return do_label(jcr, true); }

// Reads the label of the medium in the device and answers with its volume
// name; true when it is a readable label. Called with the mutex held.
bool read_label(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  BSOCK* dir = dcr->jcr->dir_bsock;
  s_steal_lock hold;
  steal_device_lock(dev, &hold, BST_DOING_ACQUIRE);
  dcr->VolumeName[0] = 0;
  dev->clear_state(ST_LABEL);
  bool ok = read_dev_volume_label(dcr) == VOL_OK;
  if (ok) {
    bnet_fsend(dir, "3001 Mounted Volume: %s\n", dev->vol_label.VolumeName);
  } else {
    bnet_fsend(dir, CANNOT_MOUNT, dev->print_name, dcr->jcr->errmsg);
  }
  give_back_device_lock(dev, &hold);
  return ok;
}

// Wakes the job waiting on the device for the operator, and every job
// waiting for a device.
void wake_waiting_jobs(DEVICE* dev) {
  pthread_cond_broadcast(&dev->sysop_cond);
  wake_device_release_waiters();
}

void send_mounted_or_not(BSOCK* dir, DEVICE* dev, const char* mounted) {
  if (dev->is_labeled()) {
    bnet_fsend(dir, mounted, dev->print_name, dev->vol_label.VolumeName);
  } else {
    bnet_fsend(dir, NOT_LABELED, dev->print_name);
  }
}

// Loads `slot` for a mount with the device lock handed over: freeing the
// slot from a sibling drive waits for that drive, which must never happen
// while this drive's mutex is held. Called and returns with the mutex held.
void load_slot_for_mount(DCR* dcr, int slot) {
  if (!dcr->dev->is_autochanger() || slot <= 0) return;
  s_steal_lock hold;
  steal_device_lock(dcr->dev, &hold, BST_DOING_ACQUIRE);
  load_slot(dcr, "", slot);
  give_back_device_lock(dcr->dev, &hold);
}

void mount_idle_device(DCR* dcr, DEVICE* dev, int slot) {
  BSOCK* dir = dcr->jcr->dir_bsock;
  load_slot_for_mount(dcr, slot);
  if (dev->is_open()) {
    send_mounted_or_not(dir, dev, "3001 Device %s is mounted with Volume \"%s\"\n");
  } else if (dev->is_tape()) {
    if (dev->open(dcr, OPEN_READ_ONLY) < 0) {
      bnet_fsend(dir, "3901 open device failed: ERR=%s\n", dev->errmsg);
      return;
    }
    read_label(dcr);
    send_mounted_or_not(dir, dev, "3001 Device %s is already mounted with Volume \"%s\"\n");
  } else if (dev->is_dvd()) {
    if (dev->mount(1)) {
      bnet_fsend(dir, "3002 Device %s is mounted.\n", dev->print_name);
    } else {
      bnet_fsend(dir, "3907 %s", dev->errmsg);
    }
  } else {
    bnet_fsend(dir, "3906 File device %s is always mounted.\n", dev->print_name);
  }
}

void mount_unmounted_device(DCR* dcr, DEVICE* dev, int slot) {
  BSOCK* dir = dcr->jcr->dir_bsock;
  bool waiting = dev->dev_blocked == BST_UNMOUNTED_WAITING_FOR_SYSOP;
  load_slot_for_mount(dcr, slot);
  if (dev->open(dcr, OPEN_READ_ONLY) < 0) {
    bnet_fsend(dir, "3901 open device failed: ERR=%s\n", dev->errmsg);
    if (!waiting) {
      Dmsg(100, "Unmounted. Unblocking device\n");
      unblock_device(dev);
    }
    return;
  }
  read_dev_volume_label(dcr);
  if (!waiting) {
    Dmsg(100, "Unmounted. Unblocking device\n");
    read_label(dcr);
    unblock_device(dev);
  } else {
    Dmsg(100, "Unmounted waiting for mount. Attempting to wake thread\n");
    dev->dev_blocked = BST_MOUNT;
  }
  send_mounted_or_not(dir, dev, "3001 Device %s is mounted with Volume \"%s\"\n");
  wake_waiting_jobs(dev);
}

bool mount_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  char dev_name[MAX_NAME_LENGTH];
  int drive = -1, slot = 0;
  bool ok = bsscanf(dir->msg, "mount %127s drive=%d slot=%d", dev_name, &drive, &slot) == 3;
  if (!ok) {
    slot = 0;
    ok = bsscanf(dir->msg, "mount %127s drive=%d", dev_name, &drive) == 2;
  }
  if (!ok) {
    scan_error(jcr, "3909 Error scanning mount command: %s\n");
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  on_device(jcr, dev_name, drive, [&](DCR* dcr, DEVICE* dev) {
    Dmsg(100, "mount cmd blocked=%d\n", dev->dev_blocked);
    switch (dev->dev_blocked) {
      case BST_NOT_BLOCKED:
        mount_idle_device(dcr, dev, slot);
        break;
      case BST_WAITING_FOR_SYSOP:
        // Nothing is mounted yet: the waiting job makes its own attempt, and
        // reports it as a job message.
        Dmsg(100, "Waiting for mount. Attempting to wake thread\n");
        dev->dev_blocked = BST_MOUNT;
        bnet_fsend(dir, "3003 Device %s: the waiting job was told to mount its Volume.\n", dev->print_name);
        wake_waiting_jobs(dev);
        break;
      case BST_DOING_ACQUIRE:
        bnet_fsend(dir, "3904 Device %s is doing acquire.\n", dev->print_name);
        break;
      case BST_WRITING_LABEL:
        bnet_fsend(dir, "3903 Device %s is being labeled.\n", dev->print_name);
        break;
      case BST_UNMOUNTED:
      case BST_UNMOUNTED_WAITING_FOR_SYSOP:
        mount_unmounted_device(dcr, dev, slot);
        break;
      default:
        bnet_fsend(dir, "3905 Bizarre wait state %d\n", dev->dev_blocked);
        break;
    }
  });
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

// Empties the drive (changer unload, else close) and unmounts a DVD;
// false with the 3907 reply sent when the DVD stays mounted.
bool take_medium_out(DCR* dcr, DEVICE* dev) {
  if (!unload_autochanger(dcr, -1)) dev->close();
  if (dev->is_dvd() && !unmount_dev(dev, 0)) {
    bnet_fsend(dcr->jcr->dir_bsock, "3907 %s", dev->errmsg);
    return false;
  }
  return true;
}

bool unmount_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  char dev_name[MAX_NAME_LENGTH];
  int drive = -1;
  if (bsscanf(dir->msg, "unmount %127s drive=%d", dev_name, &drive) != 2) {
    scan_error(jcr, "3907 Error scanning unmount command: %s\n");
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  on_device(jcr, dev_name, drive, [&](DCR* dcr, DEVICE* dev) {
    if (!dev->is_open()) {
      if (!dev->is_busy()) unload_autochanger(dcr, -1);
      if (dev->is_dvd()) {
        if (unmount_dev(dev, 0)) {
          bnet_fsend(dir, "3002 Device %s unmounted.\n", dev->print_name);
        } else {
          bnet_fsend(dir, "3907 %s", dev->errmsg);
        }
      } else {
        Dmsg(90, "Device already unmounted\n");
        bnet_fsend(dir, "3901 Device %s is already unmounted.\n", dev->print_name);
      }
      return;
    }
    switch (dev->dev_blocked) {
      case BST_WAITING_FOR_SYSOP:
        Dmsg(90, "%d waiter dev_block=%d. doing unmount\n", dev->waiter_count, dev->dev_blocked);
        // The medium is out either way: the waiting job must not use the
        // device until the operator mounts again.
        dev->dev_blocked = BST_UNMOUNTED_WAITING_FOR_SYSOP;
        if (take_medium_out(dcr, dev)) bnet_fsend(dir, "3001 Device %s unmounted.\n", dev->print_name);
        return;
      case BST_DOING_ACQUIRE:
        bnet_fsend(dir, "3902 Device %s is busy in acquire.\n", dev->print_name);
        return;
      case BST_WRITING_LABEL:
        bnet_fsend(dir, "3903 Device %s is being labeled.\n", dev->print_name);
        return;
      case BST_NOT_BLOCKED:
        if (!dev->is_busy()) break;
        [[fallthrough]];
      default:
        send_dir_busy_message(dir, dev);
        return;
    }
    Dmsg(90, "Device not in use, unmounting\n");
    dev->dev_blocked = BST_UNMOUNTED;
    dev->blocking_thread = pthread_t{};
    if (take_medium_out(dcr, dev)) bnet_fsend(dir, "3002 Device %s unmounted.\n", dev->print_name);
  });
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

bool release_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  char dev_name[MAX_NAME_LENGTH];
  int drive = -1;
  if (bsscanf(dir->msg, "release %127s drive=%d", dev_name, &drive) != 2) {
    scan_error(jcr, "3927 Error scanning release command: %s\n");
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  on_device(jcr, dev_name, drive, [&](DCR* dcr, DEVICE* dev) {
    if (!dev->is_open()) {
      if (!dev->is_busy()) unload_autochanger(dcr, -1);
      Dmsg(90, "Device already released\n");
      bnet_fsend(dir, "3921 Device %s already released.\n", dev->print_name);
      return;
    }
    switch (dev->dev_blocked) {
      case BST_WAITING_FOR_SYSOP:
        unload_autochanger(dcr, -1);
        bnet_fsend(dir, "3922 Device %s waiting for sysop.\n", dev->print_name);
        return;
      case BST_UNMOUNTED_WAITING_FOR_SYSOP:
        bnet_fsend(dir, "3922 Device %s waiting for mount.\n", dev->print_name);
        return;
      case BST_DOING_ACQUIRE:
        bnet_fsend(dir, "3923 Device %s is busy in acquire.\n", dev->print_name);
        return;
      case BST_WRITING_LABEL:
        bnet_fsend(dir, "3914 Device %s is being labeled.\n", dev->print_name);
        return;
      case BST_NOT_BLOCKED:
        if (!dev->is_busy()) break;
        [[fallthrough]];
      default:
        send_dir_busy_message(dir, dev);
        return;
    }
    Dmsg(90, "Device not in use, releaseing\n");
    unload_autochanger(dcr, -1);
    release_volume(dcr);
    bnet_fsend(dir, "3022 Device %s released.\n", dev->print_name);
  });
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

// Answers with the name in the label of the medium in `slot`. Called with
// the device mutex held; the device is blocked meanwhile.
void read_volume_label(DCR* dcr, int slot) {
  DEVICE* dev = dcr->dev;
  BSOCK* dir = dcr->jcr->dir_bsock;
  s_steal_lock hold;
  steal_device_lock(dev, &hold, BST_WRITING_LABEL);
  if (load_slot(dcr, "", slot) >= 0) {
    dev->clear_state(ST_LABEL);
    if (read_dev_volume_label(dcr) != VOL_OK) {
      bnet_fsend(dir, CANNOT_MOUNT, dev->print_name, dcr->jcr->errmsg);
    } else if (!is_volume_name_legal(dev->vol_label.VolumeName)) {
      // The name becomes a word of the reply the Director scans.
      bnet_fsend(dir, CANNOT_MOUNT, dev->print_name, "Illegal Volume name in the label.\n");
    } else {
      Dmsg(100, "Volume: %s\n", dev->vol_label.VolumeName);
      bnet_fsend(dir, "3001 Volume=%s Slot=%d\n", dev->vol_label.VolumeName, slot);
    }
  }
  give_back_device_lock(dev, &hold);
}

bool readlabel_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  char dev_name[MAX_NAME_LENGTH];
  int slot = 0, drive = -1;
  if (bsscanf(dir->msg, "readlabel %127s Slot=%d drive=%d", dev_name, &slot, &drive) != 3) {
    scan_error(jcr, "3909 Error scanning readlabel command: %s\n");
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  on_device(jcr, dev_name, drive, [&](DCR* dcr, DEVICE* dev) {
    if (dev->get_blocked() != BST_NOT_BLOCKED && !operator_blocked(dev)) {
      send_dir_busy_message(dir, dev);
    } else if (!dev->is_open()) {
      read_volume_label(dcr, slot);
      dev->close();
    } else if (operator_blocked(dev) || !dev->is_busy()) {
      read_volume_label(dcr, slot);
    } else {
      send_dir_busy_message(dir, dev);
    }
  });
  bnet_sig(dir, NETSIG_EOD);
  return true;
}

bool changer_cmd(JCR* jcr) {
  BSOCK* dir = jcr->dir_bsock;
  char dev_name[MAX_NAME_LENGTH];
  const char* sub = nullptr;
  for (const char* word : {"list", "slots", "drives"}) {
    std::string fmt = std::string("autochanger ") + word + " %127s";
    if (bsscanf(dir->msg, fmt.c_str(), dev_name) == 1) {
      sub = word;
      break;
    }
  }
  if (!sub) {
    scan_error(jcr, "3908 Error scanning autocharger drives/list/slots command: %s\n");
    bnet_sig(dir, NETSIG_EOD);
    return true;
  }
  // The changer's list and slot count end with their own end-of-data signal.
  bool ended = false;
  on_device(jcr, dev_name, -1, [&](DCR* dcr, DEVICE* dev) {
    if (dcr->device && dcr->device->changer) {
      ended = autochanger_cmd(dcr, dir, sub) && strcmp(sub, "drives") != 0;
    } else {
      bnet_fsend(dir, "3995 Device %s is not an autochanger.\n", dev->print_name);
    }
  });
  if (!ended) bnet_sig(dir, NETSIG_EOD);
  return true;
}

struct DeviceCommand {
  const char* word;
  bool (*handler)(JCR* jcr);
};

const DeviceCommand device_commands[] = {
    {"label", label_cmd},         {"relabel", relabel_cmd},     {"mount", mount_cmd},
    {"unmount", unmount_cmd},     {"release", release_cmd},     {"readlabel", readlabel_cmd},
    {"autochanger", changer_cmd},
};

}  // namespace

DCR* find_device(JCR* jcr, char* name, int drive) {
  unbash_spaces(name);
  DEVRES* found = nullptr;
  for (RES* r = GetNextRes(SD_RES_DEVICE, nullptr); r && !found; r = GetNextRes(SD_RES_DEVICE, r)) {
    DEVRES* device = reinterpret_cast<DEVRES*>(r);
    if (fnmatch(device->hdr.name, name, 0) != 0) continue;
    if (!device->dev) device->dev = init_dev(jcr, device);
    if (!device->dev) {
      Jmsg(jcr, M_WARNING, 0,
           "\n     Device \"%s\" requested by DIR could not be opened or does not exist.\n", name);
      continue;
    }
    Dmsg(20, "Found device %s\n", device->hdr.name);
    found = device;
  }
  if (!found) {
    for (RES* r = GetNextRes(SD_RES_AUTOCHANGER, nullptr); r; r = GetNextRes(SD_RES_AUTOCHANGER, r)) {
      AUTOCHANGER_RES* changer = reinterpret_cast<AUTOCHANGER_RES*>(r);
      if (fnmatch(name, changer->hdr.name, 0) != 0) continue;
      for (int i = 0; changer->device && i < changer->device->size() && !found; i++) {
        DEVRES* device = static_cast<DEVRES*>(changer->device->get(i));
        Dmsg(100, "Try changer device %s\n", device->hdr.name);
        if (!device->dev) device->dev = init_dev(jcr, device);
        if (!device->dev) {
          Dmsg(100, "Device %s could not be opened. Skipped\n", device->hdr.name);
          Jmsg(jcr, M_WARNING, 0,
               "\n     Device \"%s\" in changer \"%s\" requested by DIR could not be opened or does not exist.\n",
               device->hdr.name, name);
          continue;
        }
        if (!device->autoselect) {
          Dmsg(100, "Device %s not autoselect skipped.\n", device->hdr.name);
          continue;
        }
        if (drive >= 0 && drive != (int)device->drive_index) {
          Dmsg(100, "Device %s drive wrong: want=%d got=%d skipping\n", device->hdr.name, drive,
               device->drive_index);
          continue;
        }
        Dmsg(100, "Found changer device %s\n", device->hdr.name);
        found = device;
      }
      break;
    }
  }
  if (!found) return nullptr;
  DCR* dcr = new_dcr(jcr, found->dev);
  dcr->device = found;
  // A session that already holds a job's DCR keeps it: replacing it would lose the job's
  // reservation on its device (the command's DCR is freed when the command ends).
  if (SD_JCR* sjcr = sd_jcr(jcr)) {
    sjcr->lock();
    if (!sjcr->dcr) sjcr->dcr = dcr;
    sjcr->unlock();
  }
  return dcr;
}

bool device_cmd(JCR* jcr, const char* command_word) {
  for (const DeviceCommand& row : device_commands) {
    if (strcmp(row.word, command_word) == 0) return row.handler(jcr);
  }
  bnet_fsend(jcr->dir_bsock, "3900 Invalid command\n");
  bnet_sig(jcr->dir_bsock, NETSIG_EOD);
  return true;
}
