// DCRs and the acquisition and release of a device by a job.
#include "stored/acquire.h"

#include <cstring>
#include <map>
#include <string>

#include "lib/bpipe.h"
#include "lib/bsys.h"
#include "lib/command_template.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/locks.h"
#include "lib/message.h"
#include "stored/autochanger.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/dvd.h"
#include "stored/label.h"
#include "stored/lock.h"
#include "stored/mount.h"
#include "stored/record.h"
#include "stored/reserve.h"
#include "stored/stored.h"
#include "stored/vol_mgr.h"
#include "stored/wait.h"

namespace {

// A DCR ties a job to a device: new_dcr makes it, one of the two acquisitions readies its device,
// and release_device gives the device up and frees the DCR. Both acquisitions mark the device
// blocked, do the slow mounting without its mutex, and leave through end_acquire whether they
// succeed or fail. The shared state is the device's num_reserved, num_writers and
// attached_dcr_list. The volumes a job reads sit in a separate map under their own lock, and
// CurReadVolume steps through them, one for each read acquisition.
pthread_mutex_t read_list_lock = PTHREAD_MUTEX_INITIALIZER;
// The key is the job's address, so an entry must be erased before the JCR goes; a later job at the
// same address would otherwise inherit its list.
std::map<const JCR*, std::vector<READ_VOLUME>> read_lists;  // under read_list_lock

// Index counts from 1. A count of -1 means the job has no list, which the caller reports
// differently from running past the end: with two volumes, index 3 returns false with count 2. The
// entry is copied out under the lock, so it stays valid if the list is replaced.
bool next_read_volume(JCR* jcr, int index, READ_VOLUME* out, int* count) {
  P(read_list_lock);
  auto it = read_lists.find(jcr);
  bool found = false;
  *count = it == read_lists.end() ? -1 : (int)it->second.size();
  if (it != read_lists.end() && index >= 1 && index <= (int)it->second.size()) {
    *out = it->second[index - 1];
    found = true;
  }
  V(read_list_lock);
  return found;
}

// Gives back the DCR's reservation and unblocks the device: the common exit
// of both acquisitions.
void end_acquire(DCR* dcr) {
  // The device is taken from the DCR at this moment, so after a media type change it is the new
  // device that gets unblocked.
  DEVICE* dev = dcr->dev;
  P(dev->mutex);
  // The flag pairs with one count in num_reserved. Each place that lowers the count tests and
  // clears it, so a reservation is given back once only.
  if (dcr->reserved) {
    dev->num_reserved--;
    dcr->reserved = false;
    Dmsg(100, "Dec reserve=%d dev=%s\n", dev->num_reserved, dev->print_name);
  }
  unblock_device(dev);
  V(dev->mutex);
}

// A read that could not start leaves no trace on the device: the read
// reservation turned it to reading, and a volume it opened stays open; both
// would keep every other job from it. Called before end_acquire gives the
// reservation itself back.
void give_back_read_device(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  P(dev->mutex);
  if (dcr->reserved && dev->num_writers == 0) {
    dev->clear_state(ST_READ);
    if (dev->is_open() && !(dev->is_tape() && dev->has_cap(CAP_ALWAYSOPEN))) dev->close();
  }
  V(dev->mutex);
}

// Every call needs a later unblock_device on the same device: end_acquire does it, except for the
// old device in a media type change, which is unblocked there.
void block_for_acquire(DEVICE* dev) {
  lock_device(dev);
  block_device(dev, BST_DOING_ACQUIRE);
  V(dev->mutex);
}

// Puts the DCR on its open device's attached list (once; never a system
// job's); the caller holds the device mutex.
void attach_locked(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  if (dev->is_open() && dcr->jcr && dcr->jcr->JobType != JOBTYPE_SYSTEM && !dcr->is_attached) {
    dev->attached_dcr_list.append(dcr);
    dcr->is_attached = true;
  }
}

void attach(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  P(dev->mutex);
  attach_locked(dcr);
  V(dev->mutex);
}

// Runs the alert command and relays its lines; no device lock is held.
void run_alert_command(DCR* dcr, const char* alert_cmd) {
  JCR* jcr = dcr->jcr;
  std::vector<std::string> argv;
  POOLMEM* err = get_pool_memory(PM_MESSAGE);
  POOL_MEM shown(PM_MESSAGE);
  // This expanded text serves the messages only; what runs is the argument vector built below.
  edit_device_codes(dcr, shown.addr(), alert_cmd, "");
  if (!build_device_command(dcr, alert_cmd, "", argv, err)) {
    Jmsg(jcr, M_ALERT, 0, "3997 Bad alert command: %s: ERR=%s.\n", shown.c_str(), err);
    free_pool_memory(err);
    return;
  }
  free_pool_memory(err);
  BPIPE* bpipe = open_bpipe_argv(argv, ALERT_COMMAND_WAIT, "r");
  if (!bpipe) {
    berrno be;
    Jmsg(jcr, M_ALERT, 0, "3997 Bad alert command: %s: ERR=%s.\n", shown.c_str(), be.bstrerror());
    return;
  }
  char line[500];
  while (bfgets(line, sizeof(line), bpipe->rfd)) Jmsg(jcr, M_ALERT, 0, "Alert: %s", line);
  int status = close_bpipe(bpipe);
  if (status != 0) {
    berrno be;
    Jmsg(jcr, M_ALERT, 0, "3997 Bad alert command: %s: ERR=%s.\n", shown.c_str(), be.bstrerror(status));
  }
  Dmsg(400, "alert status=%d\n", status);
}

// True for a device in read, append or merely labeled state, which is wider than the name says.
// The read acquisition uses it to tell whether a volume was already in place.
bool is_appending_state(DEVICE* dev) { return dev->state & (ST_READ | ST_APPEND | ST_LABEL); }

}  // namespace

void set_job_read_volumes(JCR* jcr, const std::vector<READ_VOLUME>& vols) {
  P(read_list_lock);
  // An empty list removes the entry, so a later read acquisition reports that no volumes were
  // specified instead of a missing next volume.
  if (vols.empty()) {
    read_lists.erase(jcr);
  } else {
    read_lists[jcr] = vols;
  }
  V(read_list_lock);
  if (SD_JCR* sjcr = sd_jcr(jcr)) {
    sjcr->NumReadVolumes = (int32_t)vols.size();
    // Back to 0, so the next read acquisition asks for volume 1.
    sjcr->CurReadVolume = 0;
  }
}

void free_job_read_volumes(JCR* jcr) {
  P(read_list_lock);
  read_lists.erase(jcr);
  V(read_list_lock);
}

// Without a device the DCR gets no block or record and is not attached; free_dcr tests for each of
// them.
DCR* new_dcr(JCR* jcr, DEVICE* dev) {
  DCR* dcr = new DCR;
  dcr->jcr = jcr;
  // 0 would be a valid descriptor, so -1 marks that no spool file is open.
  dcr->spool_fd = -1;
  if (dev) {
    dcr->dev = dev;
    dcr->device = dev->device;
    dcr->block = new_block(dev);
    dcr->rec = new_record();
    if (dev->device) dcr->max_job_spool_size = dev->device->max_job_spool_size;
    // Attaching comes last, since other jobs can reach the DCR through the device's list from then
    // on and must find it complete.
    attach(dcr);
  }
  return dcr;
}

void detach_dcr_from_dev(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  bool released = false;
  if (dev) {
    P(dev->mutex);
    if (dcr->reserved) {
      dcr->reserved = false;
      dev->num_reserved--;
      Dmsg(100, "Dec reserve=%d dev=%s\n", dev->num_reserved, dev->print_name);
      dev->clear_state(ST_READ);
      if (dev->num_writers < 0) {
        Jmsg(dcr->jcr, M_ERROR, 0, "Hey! num_writers=%d!!!!\n", dev->num_writers);
        dev->num_writers = 0;
      }
      released = true;
    }
    if (dcr->is_attached) {
      dev->attached_dcr_list.remove(dcr);
      dcr->is_attached = false;
    }
    V(dev->mutex);
  }
  // Done after the mutex is released but before any waiter is woken, so that a woken job looks at
  // the volume's state after this step.
  free_unused_volume(dcr);
  if (dev) pthread_cond_broadcast(&dev->sysop_cond);
  // Only a change of the device's use can help a waiting job; waking them
  // for every DCR freed after a refused reservation would make the waiters
  // wake each other without end.
  if (released) wake_device_release_waiters();
}

void free_dcr(DCR* dcr) {
  if (!dcr) return;
  // The status report reads the job's DCRs under the job's lock: taking it
  // here waits for a report that still reads this one.
  if (SD_JCR* sjcr = sd_jcr(dcr->jcr)) {
    sjcr->lock();
    // Each pointer is cleared only if it names this DCR, because the job may already be using
    // another one.
    if (sjcr->dcr == dcr) sjcr->dcr = nullptr;
    if (sjcr->read_dcr == dcr) sjcr->read_dcr = nullptr;
    sjcr->unlock();
  }
  // The DCR must be off the device's list before its block and record are freed, or another job
  // walking the list could reach freed memory.
  if (dcr->dev) detach_dcr_from_dev(dcr);
  if (dcr->block) free_block(dcr->block);
  if (dcr->rec) free_record(dcr->rec);
  delete dcr;
}

bool acquire_device_for_read(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  SD_JCR* sjcr = sd_jcr(jcr);
  bool ok = false;
  Dmsg(50, "jcr->dcr=%p\n", sjcr ? (void*)sjcr->dcr : nullptr);
  block_for_acquire(dev);
  do {
    if (dev->num_writers > 0) {
      Jmsg(jcr, M_FATAL, 0, "Acquire read: num_writers=%d not zero. Job %d canceled.\n", dev->num_writers,
           (int)jcr->JobId);
      break;
    }
    READ_VOLUME vol{};
    int count = 0;
    int want = sjcr ? sjcr->CurReadVolume + 1 : 1;
    bool found = next_read_volume(jcr, want, &vol, &count);
    if (count < 0) {
      char ed[50];
      Jmsg(jcr, M_FATAL, 0, "No volumes specified for reading. Job %s canceled.\n",
           edit_int64(jcr->JobId, ed));
      break;
    }
    if (sjcr) sjcr->CurReadVolume = want;
    if (!found) {
      Jmsg(jcr, M_FATAL, 0, "Logic error: no next volume to read. Numvol=%d Curvol=%d\n",
           sjcr ? sjcr->NumReadVolumes : count, want);
      break;
    }
    bstrncpy(dcr->VolumeName, vol.VolumeName, sizeof(dcr->VolumeName));
    bstrncpy(dcr->media_type, vol.MediaType, sizeof(dcr->media_type));
    dcr->VolCatInfo.Slot = vol.Slot;
    Dmsg(100, "MediaType dcr=%s dev=%s\n", dcr->media_type, dev->device ? dev->device->media_type : "");
    if (vol.MediaType[0] && dev->device && dev->device->media_type &&
        strcmp(vol.MediaType, dev->device->media_type) != 0) {
      // Media type change: reserve a device that reads this volume's type.
      DCR* saved = sjcr ? sjcr->dcr : nullptr;
      if (sjcr) sjcr->dcr = nullptr;
      lock_reservations();
      new_reservation_notes(jcr);
      DIR_STORE_REQUEST store;
      bstrncpy(store.media_type, vol.MediaType, sizeof(store.media_type));
      bstrncpy(store.pool_name, dcr->pool_name, sizeof(store.pool_name));
      bstrncpy(store.pool_type, dcr->pool_type, sizeof(store.pool_type));
      RCTX rctx;
      rctx.jcr = jcr;
      rctx.device_name = vol.device;
      rctx.store = &store;
      rctx.any_drive = true;
      rctx.append = false;
      int stat = search_res_for_device(rctx);
      unlock_reservations();
      release_msgs(jcr);
      if (sjcr) sjcr->dcr = saved;
      if (stat == 1 && sjcr && sjcr->read_dcr && sjcr->read_dcr != dcr) {
        DCR* found_dcr = sjcr->read_dcr;
        DEVICE* newdev = found_dcr->dev;
        P(dev->mutex);
        unblock_device(dev);
        V(dev->mutex);
        // The new DCR carries the reservation; this one moves to its device.
        detach_dcr_from_dev(dcr);
        dcr->dev = newdev;
        dcr->device = newdev->device;
        if (newdev->device) dcr->max_job_spool_size = newdev->device->max_job_spool_size;
        dcr->reserved = found_dcr->reserved;
        found_dcr->reserved = false;
        attach(dcr);
        sjcr->read_dcr = dcr;
        found_dcr->VolumeName[0] = 0;
        free_dcr(found_dcr);
        dev = newdev;
        block_for_acquire(dev);
        Jmsg(jcr, M_INFO, 0, "Media Type change.  New device %s chosen.\n", dev->print_name);
      } else if (stat == 0) {
        Pmsg(0, "Device %s is busy.\n", vol.device);
      } else if (stat < 0) {
        Jmsg(jcr, M_FATAL, 0, "No suitable device found to read Volume \"%s\"\n", vol.VolumeName);
        break;
      }
    }
    init_device_wait_timers(dcr);
    bool mounted_on_entry = is_appending_state(dev);
    bool prev_mounted = mounted_on_entry;
    Dmsg(200, "dir_get_volume_info\n");
    if (!dev_callbacks().dir_get_volume_info(dcr, VOL_INFO_FOR_READ)) {
      Jmsg(jcr, M_WARNING, 0, "%s", jcr->errmsg);
    }
    bool try_changer = true;
    int tries = 0;
    for (;;) {
      if (!dev->poll && tries++ >= 11) {
        Jmsg(jcr, M_FATAL, 0, "Too many errors trying to mount device %s for reading.\n", dev->print_name);
        break;
      }
      dev->clear_state(ST_LABEL);
      if (job_canceled(jcr)) {
        char ed[50];
        Mmsg(dev->errmsg, "Job %s canceled.\n", edit_int64(jcr->JobId, ed));
        Jmsg(jcr, M_INFO, 0, "%s", dev->errmsg);
        break;
      }
      autoload_device(dcr, 0, nullptr);
      Dmsg(100, "bstored: open vol=%s\n", dcr->VolumeName);
      if (dev->open(dcr, OPEN_READ_ONLY) < 0) {
        Jmsg(jcr, M_WARNING, 0, "Read open device %s Volume \"%s\" failed: ERR=%s\n", dev->print_name,
             dcr->VolumeName, dev->errmsg);
      } else {
        int vol_label_status = read_dev_volume_label(dcr);
        if (vol_label_status == VOL_OK) {
          dev->VolCatInfo = dcr->VolCatInfo;
          dev->clear_state(ST_APPEND);
          dev->set_state(ST_READ);
          set_jcr_job_status(jcr, JOBSTAT_RUNNING);
          devuse_dir_requests().dir_send_job_status(jcr);
          Jmsg(jcr, M_INFO, 0, "Ready to read from volume \"%s\" on device %s.\n", dcr->VolumeName,
               dev->print_name);
          ok = true;
          break;
        }
        if (vol_label_status == VOL_IO_FAILED) {
          if (prev_mounted) Jmsg(jcr, M_WARNING, 0, "%s", jcr->errmsg);
        } else if (vol_label_status == VOL_NAME_ERROR) {
          if (mounted_on_entry) {
            mounted_on_entry = false;
          } else if (!(dev->poll && strcmp(dev->vol_label.VolumeName, dev->refused_volume_name) == 0)) {
            bstrncpy(dev->refused_volume_name, dev->vol_label.VolumeName, sizeof(dev->refused_volume_name));
            Jmsg(jcr, M_WARNING, 0, "%s", jcr->errmsg);
          }
        } else {
          Jmsg(jcr, M_WARNING, 0, "%s", jcr->errmsg);
        }
      }
      prev_mounted = true;
      if (dev->requires_mount()) dev->close();
      if (try_changer) {
        Dmsg(200, "calling autoload Vol=%s Slot=%d\n", dcr->VolumeName, dcr->VolCatInfo.Slot);
        try_changer = false;
        if (autoload_device(dcr, 0, nullptr) > 0) continue;
      }
      Dmsg(200, "calling dir_ask_sysop\n");
      if (!devuse_dir_requests().dir_ask_sysop_to_mount_volume(dcr)) break;
      try_changer = true;
    }
  } while (false);
  if (!ok) give_back_read_device(dcr);
  end_acquire(dcr);
  if (!ok) wake_device_release_waiters();
  Dmsg(50, "jcr->dcr=%p\n", sjcr ? (void*)sjcr->dcr : nullptr);
  return ok;
}

// Returns the same DCR, or null on failure. The DCR is not freed on failure, so it still belongs
// to the caller.
DCR* acquire_device_for_append(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  bool release = false;
  bool ok = false;
  bool do_mount = true;
  init_device_wait_timers(dcr);
  block_for_acquire(dev);
  Dmsg(190, "acquire_append device is %s\n", dev->is_tape() ? "tape" : (dev->is_dvd() ? "DVD" : "disk"));
  do {
    if (dev->can_read()) {
      Jmsg(jcr, M_FATAL, 0, "Want to append, but device %s is busy reading.\n", dev->print_name);
      Dmsg(200, "Want to append but device %s is busy reading.\n", dev->print_name);
      break;
    }
    if (dev->can_append()) {
      Dmsg(190, "device already in append.\n");
      // The mounted volume is proposed first, which saves a mount if the catalog accepts it.
      bstrncpy(dcr->VolumeName, dev->vol_label.VolumeName, sizeof(dcr->VolumeName));
      bool accepted = dev_callbacks().dir_get_volume_info(dcr, VOL_INFO_FOR_WRITE);
      // A second chance: the catalog may refuse the mounted volume by name yet offer it as the
      // next appendable one. Any other offer leaves its name in the DCR and counts as a wrong
      // volume.
      if (!accepted && devuse_dir_requests().dir_find_next_appendable_volume(dcr) &&
          strcmp(dev->vol_label.VolumeName, dcr->VolumeName) == 0) {
        accepted = true;
      }
      if (accepted) {
        bool recycle = strcmp(dcr->VolCatInfo.VolCatStatus, "Recycle") == 0;
        Dmsg(190, "Correct tape mounted. recycle=%d\n", recycle);
        if (recycle) {
          // Recycling overwrites the volume, so no other writer may be on it. do_mount stays true,
          // as the mount step still has to prepare the volume.
          if (dev->num_writers != 0) {
            Jmsg(jcr, M_FATAL, 0,
                 "Cannot recycle volume \"%s\" on device %s because it is in use by another job.\n",
                 dcr->VolumeName, dev->print_name);
            break;
          }
          dev->VolCatInfo = dcr->VolCatInfo;
        } else {
          // With other writers active, the device's copy holds their running totals, and this
          // job's fresh catalog copy must not replace it.
          if (dev->num_writers == 0) dev->VolCatInfo = dcr->VolCatInfo;
          do_mount = false;
        }
      } else {
        Dmsg(190, "Wrong tape mounted: %s. wants:%s\n", dev->vol_label.VolumeName, dcr->VolumeName);
        if (dcr->VolumeName[0]) free_unused_volume(dcr);
        if (dev->num_writers != 0) {
          Jmsg(jcr, M_FATAL, 0, "Wanted to append to Volume \"%s\", but device %s is busy writing on \"%s\" .\n",
               dcr->VolumeName, dev->print_name, dev->vol_label.VolumeName);
          break;
        }
        Dmsg(190, "Wrong tape mounted, release and try mount.\n");
        release = true;
      }
    } else {
      Dmsg(190, "Not in append mode, try mount.\n");
    }
    if (do_mount) {
      Dmsg(190, "Do mount_next_write_vol\n");
      if (!mount_next_write_volume(dcr, release)) {
        if (!job_canceled(jcr)) {
          Jmsg(jcr, M_FATAL, 0, "Could not ready device %s for append.\n", dev->print_name);
        }
        break;
      }
      Dmsg(190, "Output pos=%u:%u\n", dev->file, dev->block_num);
    }
    // A writer is attached from here on, whenever its DCR was made: a
    // reservation makes DCRs while a file device is still closed, and only
    // attached DCRs learn of another job's volume change.
    P(dev->mutex);
    // Raised before end_acquire drops the reservation, so the device never looks both unreserved
    // and unwritten in between.
    dev->num_writers++;
    attach_locked(dcr);
    V(dev->mutex);
    SD_JCR* sjcr = sd_jcr(jcr);
    if (sjcr && sjcr->NumWriteVolumes == 0) sjcr->NumWriteVolumes = 1;
    dev->VolCatInfo.VolCatJobs++;
    dev_callbacks().dir_update_volume_info(dcr, false);
    ok = true;
  } while (false);
  end_acquire(dcr);
  return ok ? dcr : nullptr;
}

bool release_device(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  bool ok = true;
  if (!dcr->device_locked) lock_device(dev);
  Dmsg(100, "release_device device %s is %s\n", dev->print_name, dev->is_tape() ? "tape" : "disk");
  if (dcr->reserved) {
    dev->num_reserved--;
    dcr->reserved = false;
    Dmsg(100, "Dec reserve=%d dev=%s\n", dev->num_reserved, dev->print_name);
  }
  if (dev->can_read()) {
    dev->clear_state(ST_READ);
    Dmsg(100, "dir_update_vol_info. Release0\n");
  } else if (dev->num_writers > 0) {
    dev->num_writers--;
    Dmsg(100, "There are %d writers in release_device\n", dev->num_writers);
    // The job's open range names the volume it lies on, whatever another
    // job's volume change (done or failed) has left on the device.
    Dmsg(100, "dir_create_jobmedia_record. Release\n");
    if (dcr->WroteVol && !dev_callbacks().dir_create_jobmedia_record(dcr)) {
      Jmsg(jcr, M_FATAL, 0, "Could not create JobMedia record for Volume=\"%s\" Job=%s\n",
           dcr->VolCatInfo.VolCatName, jcr ? jcr->Job : "");
      ok = false;
    }
    if (dev->is_labeled()) {
      if (dev->num_writers == 0 && dev->is_open() && dev->can_append() && !dev->at_weot() &&
          dev->block_num > 0) {
        dev->weof(1);
        write_ansi_ibm_labels(dcr, ANSI_EOF_LABEL, dev->vol_label.VolumeName);
      }
      // The job's last DVD part is burnt before the catalog hears its parts.
      if (!dev->at_weot() && !dvd_close_job(dcr)) ok = false;
      if (!dev->at_weot()) {
        dev->VolCatInfo.VolCatFiles = dev->file;
        dev_callbacks().dir_update_volume_info(dcr, false);
        Dmsg(100, "dir_update_vol_info. Release0\n");
      }
    }
  }
  if (dev->num_writers == 0) dvd_remove_empty_part(dcr);
  if (dev->num_writers == 0 && !(dev->is_tape() && dev->has_cap(CAP_ALWAYSOPEN))) {
    dev->close();
  }
  // The alert command runs outside the device lock, with a time limit, so
  // that a slow or hung program never keeps the device from other jobs.
  std::string alert;
  if (jcr && !job_canceled(jcr) && dcr->device && dcr->device->alert_command) {
    alert = dcr->device->alert_command;
  }
  dcr->device_locked = false;
  unlock_device(dev);
  if (!alert.empty()) run_alert_command(dcr, alert.c_str());
  SD_JCR* sjcr = sd_jcr(jcr);
  if (sjcr && sjcr->read_dcr == dcr) sjcr->read_dcr = nullptr;
  if (sjcr && sjcr->dcr == dcr) sjcr->dcr = nullptr;
  free_dcr(dcr);
  wake_device_release_waiters();
  return ok;
}
