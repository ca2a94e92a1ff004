// Device locking and blocking, the lock hand-over to Director commands, the
// JobMedia range bookkeeping and the volume change at the end of a medium.
#include "stored/lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"

namespace {

// A broken precondition of the lock primitives is a programming error: the
// state it would leave cannot be trusted, so the daemon stops.
[[noreturn]] void lock_assert_failed(const char* file, int line, const char* cond) {
  Emsg(MSG_ERROR, 0, "Failed ASSERT: %s\n", cond);
  fprintf(stderr, "%s:%d: Failed ASSERT: %s\n", file, line, cond);
  abort();
}

}  // namespace

void _lock_device(const char* file, int line, DEVICE* dev) {
  // The file and line come from the lock_device macro, so a debug trace names the caller's place
  // and not this function.
  Dmsg(500, "lock %d from %s:%d\n", dev->dev_blocked, file, line);
  P(dev->mutex);
  // The thread that blocked the device passes straight through, so it can release the mutex during
  // a long operation and take it again while its block stands. blocking_thread counts only while
  // dev_blocked is non-zero.
  if (dev->dev_blocked && !pthread_equal(dev->blocking_thread, pthread_self())) {
    dev->waiter_count++;
    // A wake-up proves nothing by itself: it can be spurious, or another thread may have blocked
    // the device again first, so the state is tested again under the mutex.
    while (dev->dev_blocked) {
      int stat = pthread_cond_wait(&dev->unblock_cond, &dev->mutex);
      if (stat != 0) {
        dev->waiter_count--;
        V(dev->mutex);
        Emsg(MSG_ABORT, 0, "pthread_cond_wait failure. ERR=%s\n", strerror(stat));
        abort();
      }
    }
    dev->waiter_count--;
  }
}

void _unlock_device(const char* file, int line, DEVICE* dev) {
  Dmsg(500, "unlock from %s:%d\n", file, line);
  V(dev->mutex);
}

void _block_device(const char* file, int line, DEVICE* dev, int state) {
  // Blocks do not nest. A second one would overwrite the owner and state of the first, even when
  // the same thread sets it.
  if (dev->get_blocked() != BST_NOT_BLOCKED) {
    lock_assert_failed(file, line, "dev->get_blocked() == BST_NOT_BLOCKED");
  }
  dev->dev_blocked = state;
  dev->blocking_thread = pthread_self();
}

void _unblock_device(const char* file, int line, DEVICE* dev) {
  if (!dev->dev_blocked) lock_assert_failed(file, line, "dev->dev_blocked");
  dev->dev_blocked = BST_NOT_BLOCKED;
  dev->blocking_thread = pthread_t{};
  // The caller still holds the mutex, so woken threads go on only after it is released.
  // waiter_count changes under that same mutex, which makes skipping the broadcast at zero lose no
  // waiter.
  if (dev->waiter_count > 0) pthread_cond_broadcast(&dev->unblock_cond);
}

void _steal_device_lock(const char* file, int line, DEVICE* dev, s_steal_lock* hold, int state) {
  Dmsg(500, "steal lock from %s:%d\n", file, line);
  // `hold` must be filled before the fields are overwritten and must live until
  // give_back_device_lock, as it has the only full copy of the former owner and state.
  hold->blocking_thread = dev->blocking_thread;
  hold->dev_blocked = dev->dev_blocked;
  hold->prev_blocked_code = dev->prev_blocked_code;
  dev->prev_blocked_code = dev->dev_blocked;
  dev->dev_blocked = state;
  dev->blocking_thread = pthread_self();
  // With the mutex free, a non-zero `state` still makes other threads wait in lock_device, while
  // the calling thread can get in as the new owner.
  V(dev->mutex);
}

void _give_back_device_lock(const char* file, int line, DEVICE* dev, s_steal_lock* hold) {
  Dmsg(500, "give back lock from %s:%d\n", file, line);
  P(dev->mutex);
  dev->dev_blocked = hold->dev_blocked;
  dev->prev_blocked_code = hold->prev_blocked_code;
  dev->blocking_thread = hold->blocking_thread;
  // The restored state may itself be a blocked one; the woken threads then see dev_blocked set and
  // wait again.
  if (dev->waiter_count > 0) pthread_cond_broadcast(&dev->unblock_cond);
}

bool is_device_unmounted(DEVICE* dev) {
  int blocked = dev->dev_blocked;
  return blocked == BST_UNMOUNTED || blocked == BST_UNMOUNTED_WAITING_FOR_SYSOP;
}

void dev_lock(DEVICE* dev) {
  int err = rwl_writelock(&dev->rwlock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Device write lock failure. ERR=%s\n", strerror(err));
}

void dev_unlock(DEVICE* dev) {
  int err = rwl_writeunlock(&dev->rwlock);
  if (err != 0) Emsg(MSG_ABORT, 0, "Device write unlock failure. ERR=%s\n", strerror(err));
}

bool first_open_device(DCR* dcr) {
  DEVICE* dev = dcr ? dcr->dev : nullptr;
  // A missing DCR or device counts as a failure, unlike a device that is no tape, which returns
  // true unopened.
  if (!dev) return false;
  bool ok = true;
  lock_device(dev);
  if (dev->is_tape()) {
    int mode = dev->has_cap(CAP_STREAM_DEVICE) ? OPEN_WRITE_ONLY : OPEN_READ_ONLY;
    if (dev->open(dcr, mode) < 0) {
      Emsg(MSG_FATAL, 0, "dev open failed: %s\n", dev->errmsg);
      ok = false;
    }
  }
  unlock_device(dev);
  return ok;
}

bool open_device(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  int mode = dev->has_cap(CAP_STREAM_DEVICE) ? OPEN_WRITE_ONLY : OPEN_READ_WRITE;
  if (dev->open(dcr, mode) < 0) {
    // While polling, and on DVD or removable devices, a failed open is reported to the caller only
    // through the return value; no job message is sent.
    if (!dev->poll && !dev->is_dvd() && !dev->has_cap(CAP_REM)) {
      Jmsg(dcr->jcr, MSG_FATAL, 0, "Unable to open device %s: ERR=%s\n", dev->print_name, dev->errmsg);
      Pmsg(000, "Unable to open archive %s: ERR=%s\n", dev->print_name, dev->errmsg);
    }
    return false;
  }
  return true;
}

void set_start_position(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  if (dev->is_tape()) {
    dcr->StartBlock = dev->block_num;
    dcr->StartFile = dev->file;
  } else {
    // Example: the byte address 5,000,000,000 is 1 * 2^32 + 705,032,704, which gives StartFile 1
    // and StartBlock 705,032,704.
    dcr->StartBlock = (uint32_t)dev->file_addr;
    dcr->StartFile = (uint32_t)(dev->file_addr >> 32);
  }
  dcr->VolMediaId = dev->VolCatInfo.MediaId;
}

namespace {

void start_jobmedia_range(DCR* dcr) {
  set_start_position(dcr);
  // The indexes go back to 0 so that the new range does not carry file indexes of the one before.
  dcr->first_file_index = 0;
  dcr->last_file_index = 0;
}

}  // namespace

void set_new_volume_parameters(DCR* dcr) {
  JCR* jcr = dcr->jcr;
  // A failed lookup is only reported: the range still starts and the flags are still cleared.
  if (dcr->volume_changed && !dev_callbacks().dir_get_volume_info(dcr, VOL_INFO_FOR_WRITE)) {
    Jmsg(jcr, MSG_ERROR, 0, "%s", jcr ? jcr->errmsg : dcr->dev->errmsg);
  }
  start_jobmedia_range(dcr);
  if (SD_JCR* sjcr = sd_jcr(jcr)) sjcr->NumWriteVolumes++;
  dcr->volume_changed = false;
  dcr->WroteVol = false;
}

void set_new_file_parameters(DCR* dcr) {
  start_jobmedia_range(dcr);
  dcr->file_changed = false;
  dcr->WroteVol = false;
}

bool fixup_device_block_write_error(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  char PrevVolName[MAX_NAME_LENGTH];
  char b1[30], b2[30], dt[50];
  time_t wait_time = time(nullptr);

  // The block must be in place before the mutex is released, or another thread could use the
  // device during the mount.
  block_device(dev, BST_DOING_ACQUIRE);
  V(dev->mutex);

  bstrncpy(PrevVolName, dev->VolCatInfo.VolCatName, sizeof(PrevVolName));
  bstrncpy(dev->vol_label.PrevVolumeName, dev->VolCatInfo.VolCatName,
           sizeof(dev->vol_label.PrevVolumeName));

  // The mount works on dcr->block and may empty it, so a separate block stands in and the
  // unwritten data stays in data_blk. Every exit from here on has to put data_blk back and free
  // label_blk.
  DEV_BLOCK* label_blk = new_block(dev);
  DEV_BLOCK* data_blk = dcr->block;
  dcr->block = label_blk;

  bstrftime(dt, sizeof(dt), time(nullptr));
  // The totals are read before the mount, because releasing the old volume resets VolCatInfo.
  Jmsg(jcr, MSG_INFO, 0, "End of medium on Volume \"%s\" Bytes=%s Blocks=%s at %s.\n", PrevVolName,
       edit_uint64_with_commas(dev->VolCatInfo.VolCatBytes, b1),
       edit_uint64_with_commas(dev->VolCatInfo.VolCatBlocks, b2), dt);

  if (!dev_callbacks().mount_next_write_volume(dcr, true)) {
    free_block(label_blk);
    dcr->block = data_blk;
    // unblock_device needs the mutex, and the caller expects to get it back held.
    P(dev->mutex);
    unblock_device(dev);
    return false;
  }

  P(dev->mutex);
  // VolCatInfo describes the new volume by now, so this job is counted there.
  dev->VolCatInfo.VolCatJobs++;
  if (!dev_callbacks().dir_update_volume_info(dcr, false)) {
    // The catalog would not know this job is on the volume: stop here.
    Jmsg(jcr, MSG_FATAL, 0, "Could not update the catalog for Volume \"%s\": ERR=%s",
         dcr->VolumeName, jcr ? jcr->errmsg : dev->errmsg);
    if (jcr) set_jcr_job_status(jcr, JOBSTAT_ERROR);
    free_block(label_blk);
    dcr->block = data_blk;
    unblock_device(dev);
    return false;
  }

  bstrftime(dt, sizeof(dt), time(nullptr));
  Jmsg(jcr, MSG_INFO, 0, "New volume \"%s\" mounted on device %s at %s.\n", dcr->VolumeName,
       dev->print_name, dt);

  // dcr->block is still label_blk here; the data block follows only after this write succeeded.
  if (!write_block_to_dev(dcr)) {
    Pmsg(0, "write_block_to_device Volume label failed. ERR=%s", strerror(dev->dev_errno));
    free_block(label_blk);
    dcr->block = data_blk;
    unblock_device(dev);
    return false;
  }
  free_block(label_blk);
  dcr->block = data_blk;

  DCR* mdcr;
  foreach_dlist(mdcr, &dev->attached_dcr_list) {
    if (!mdcr->jcr || mdcr->jcr->JobId == 0) continue;
    // Other jobs writing to this device learn of the change through this flag and start a new
    // range on the new volume.
    mdcr->volume_changed = true;
    if (mdcr != dcr) bstrncpy(mdcr->VolumeName, dcr->VolumeName, sizeof(mdcr->VolumeName));
  }
  // The loop may have set this DCR's flag too. Clearing it first keeps set_new_volume_parameters
  // from asking the Director again.
  dcr->volume_changed = false;
  // This comes before the data block is written, so that the range starts where that block will
  // land.
  set_new_volume_parameters(dcr);

  // run_time is a start time, so moving it forward leaves the mount out of the elapsed time. Start
  // 1000, wait from 1600 to 1900: run_time becomes 1300, and 600 seconds have elapsed instead of
  // 900.
  if (jcr) jcr->run_time += time(nullptr) - wait_time;

  if (!write_block_to_dev(dcr)) {
    // The block did not fit on a fresh volume either: asking for more
    // volumes would only fill the catalog with volumes that fail alike.
    // A size limit that keeps it out is no full disk, and is named.
    const uint64_t limit = refusing_volume_limit(dev, dcr->block->binbuf);
    if (limit) {
      char ed1[50], ed2[50];
      Jmsg(jcr, MSG_FATAL, 0,
           "Cannot write a block on new Volume \"%s\" on device %s: its size limit of %s bytes is below one block "
           "of %u bytes after the %s bytes already on it.\n",
           dcr->VolumeName, dev->print_name, edit_uint64_with_commas(limit, ed1), dcr->block->binbuf,
           edit_uint64_with_commas(dev->VolCatInfo.VolCatBytes, ed2));
    } else {
      Pmsg(0, "write_block_to_device overflow block failed. ERR=%s", strerror(dev->dev_errno));
      Jmsg(jcr, MSG_FATAL, 0, "Cannot write a block on new Volume \"%s\" on device %s. ERR=%s\n",
           dcr->VolumeName, dev->print_name, strerror(dev->dev_errno));
    }
    // data_blk is already back in dcr->block, so the caller still has the unwritten data after
    // this failure.
    unblock_device(dev);
    return false;
  }
  unblock_device(dev);
  return true;
}
