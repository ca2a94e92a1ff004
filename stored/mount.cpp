// Mounting the next volume for writing as a state machine, autolabelling,
// marking volumes in error, releasing a volume, and the next restore volume.
#include "stored/mount.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crc32.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/serial.h"
#include "stored/acquire.h"
#include "stored/autochanger.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "lib/berrno.h"
#include "stored/label.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "stored/mount_cmd.h"
#include "stored/stored.h"
#include "stored/vol_mgr.h"

namespace {

// Leaves the reason in the job's errmsg and in the debug output; both the DCR and its job may be
// null, in which case only the debug line is written. The callers below return false right after
// it, so an uninstalled request looks to the mount loop like a request that was refused.
void not_available(DCR* dcr, const char* what) {
  if (dcr && dcr->jcr) Mmsg(dcr->jcr->errmsg, "%s is not available yet.\n", what);
  Dmsg(10, "%s is not available yet.\n", what);
}
bool def_find_next(DCR* dcr) {
  not_available(dcr, "Asking the Director for an appendable volume");
  return false;
}
bool def_ask_mount(DCR* dcr) {
  not_available(dcr, "Asking the operator to mount a volume");
  return false;
}
bool def_ask_create(DCR* dcr) {
  not_available(dcr, "Asking the operator for an appendable volume");
  return false;
}
// Takes the job instead of a DCR, so it writes errmsg itself rather than going through
// not_available.
bool def_send_status(JCR* jcr) {
  if (jcr) Mmsg(jcr->errmsg, "Sending the job status is not available yet.\n");
  return false;
}

const DEVUSE_DIR_REQUESTS default_requests = {def_find_next, def_ask_mount, def_ask_create, def_send_status};
// One table for the whole process: a request replaced here applies to the mounts of all jobs from
// then on.
DEVUSE_DIR_REQUESTS requests = default_requests;

bool hook_mount_next(DCR* dcr, bool release) { return mount_next_write_volume(dcr, release); }
bool hook_mount(DEVICE* dev, int timeout) { return mount_dev(dev, timeout); }

// The states of one mount_next_write_volume call.
enum MountState {
  MS_NEXT_PASS,     // ask for a volume, load it, open the device
  MS_READ_LABEL,    // read and judge the label
  MS_MOUNTED,       // the label matches: relabel or move to the end of data
  MS_NAME_ERROR,    // another volume is in the drive
  // The two end states leave the loop; the device is put in ST_APPEND only after MS_DONE.
  MS_DONE,
  MS_FAILED,
};

// The length a version 2 block header at `hdr` announces, 0 when it is no
// such header or the length is not one a block of records can have.
uint32_t session_block_length(const char* hdr) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(hdr) + 4;
  const uint32_t block_len = unserial_uint32(&p);
  if (memcmp(hdr + 12, BLKHDR2_ID, 4) != 0 || block_len < BLKHDR2_LENGTH + WRITE_RECHDR_LENGTH ||
      block_len > MAX_BLOCK_LENGTH) {
    return 0;
  }
  return block_len;
}

// True when the `block_len` bytes at `buf` are a whole block of session
// records: its checksum matches and it holds no volume label.
bool is_session_block(const char* buf, uint32_t block_len) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
  if (bcrc32(buf + 4, block_len - 4) != unserial_uint32(&p)) return false;
  const uint8_t* r = reinterpret_cast<const uint8_t*>(buf) + BLKHDR2_LENGTH;
  const int32_t first_index = unserial_int32(&r);
  return first_index != PRE_LABEL && first_index != VOL_LABEL;
}

// The whole session blocks of a volume file from `from` on. *end is where
// the last whole block ends, *blocks their count; *torn tells whether what
// follows is the start of a block cut short by the end of the file.
void scan_whole_blocks(int fd, uint64_t from, uint64_t size, uint64_t* end, uint32_t* blocks, bool* torn) {
  std::vector<char> buf;
  uint64_t pos = from;
  *blocks = 0;
  *torn = false;
  for (;;) {
    if (size - pos < BLKHDR2_LENGTH + WRITE_RECHDR_LENGTH) {
      *torn = true;
      break;
    }
    char hdr[BLKHDR2_LENGTH];
    if (pread(fd, hdr, sizeof(hdr), (off_t)pos) != (ssize_t)sizeof(hdr)) break;
    const uint32_t block_len = session_block_length(hdr);
    if (block_len == 0) break;
    if (block_len > size - pos) {
      *torn = true;
      break;
    }
    buf.resize(block_len);
    if (pread(fd, buf.data(), block_len, (off_t)pos) != (ssize_t)block_len) break;
    if (!is_session_block(buf.data(), block_len)) break;
    pos += block_len;
    (*blocks)++;
  }
  *end = pos;
}

// Keeps the session blocks found past the catalog's end of the volume: says
// so in the job's messages (`extent` tells by how much the volume is longer)
// and puts the volume's real bytes, files and blocks in both copies of its
// catalog values, for the next volume update.
void keep_unended_sessions(DCR* dcr, const char* extent, uint32_t blocks, uint64_t bytes, uint32_t files) {
  Jmsg(dcr->jcr, M_WARNING, 0,
       "Volume \"%s\" is longer than the catalog says (%s): its last %u block(s) hold sessions of jobs that did "
       "not end. Their size is recorded and appending goes on after them.\n",
       dcr->VolumeName, extent, blocks);
  for (VOL_CATALOG_INFO* info : {&dcr->VolCatInfo, &dcr->dev->VolCatInfo}) {
    info->VolCatBytes = bytes;
    info->VolCatFiles = files;
    info->VolCatBlocks += blocks;
  }
}

// Compares a volume file's size with the catalog's bytes before appending.
// The catalog hears of a volume's size at each job's end and volume change,
// so after a crash the file may be longer: whole blocks past the catalog's
// size are those of jobs that never ended, and a torn last block may follow
// them. The whole blocks are kept and their size recorded, the torn block
// cut off; a shorter file, or anything else past the catalog's size, cannot
// be trusted. True when appending may go on.
bool check_file_volume_size(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  uint64_t catalog = dcr->VolCatInfo.VolCatBytes;
  if (!dev->is_file() || catalog == 0) return true;
  uint64_t size = dev->file_addr;
  if (size == catalog) return true;
  char ed1[50], ed2[50];
  uint64_t max_block = dev->max_block_size ? dev->max_block_size : BLOCK_SIZE_DEFAULT;
  uint64_t whole = catalog;
  uint32_t blocks = 0;
  bool torn = false;
  if (size > catalog) scan_whole_blocks(dev->fd, catalog, size, &whole, &blocks, &torn);
  // Past whole blocks only a torn last block may follow; right at the
  // catalog's size anything shorter than a block is taken for one.
  if (size > catalog && size - whole <= max_block && (torn || blocks == 0)) {
    if (blocks > 0) {
      std::string extent = std::string(edit_uint64(whole, ed1)) + " > " + edit_uint64(catalog, ed2) + " bytes";
      keep_unended_sessions(dcr, extent.c_str(), blocks, whole, dcr->VolCatInfo.VolCatFiles);
    }
    if (whole == size) return true;
    Jmsg(dcr->jcr, M_WARNING, 0,
         "Volume \"%s\" is longer than the catalog says (%s > %s bytes): cutting off the partial last block.\n",
         dcr->VolumeName, edit_uint64(size, ed1), edit_uint64(whole, ed2));
    if (ftruncate(dev->fd, (off_t)whole) != 0) {
      berrno be;
      Jmsg(dcr->jcr, M_ERROR, 0, "Unable to truncate Volume \"%s\": ERR=%s\n", dcr->VolumeName, be.bstrerror());
      return false;
    }
    dev->clear_state(ST_EOT);  // position again at the new end
    return dev->eod(dcr);
  }
  Jmsg(dcr->jcr, M_ERROR, 0,
       "I cannot write on Volume \"%s\" because: The sizes do not match! Volume=%s Catalog=%s\n",
       dcr->VolumeName, edit_uint64(size, ed1), edit_uint64(catalog, ed2));
  return false;
}

// Compares a tape's file count at its end of data with the catalog's before
// appending. After a crash the tape may hold more: the blocks of jobs that
// never ended, each file closed by the daemon's mark or by the one the drive
// writes when the daemon's descriptor is closed. When every file past the
// catalog's count reads back as whole session blocks they are kept and their
// counts recorded, the tape left at its end of data; fewer files, or anything
// else past them, cannot be trusted. True when appending may go on.
bool check_tape_volume_files(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  const uint32_t catalog = dcr->VolCatInfo.VolCatFiles;
  const uint32_t files = dev->file;
  if (files == catalog) return true;
  uint32_t blocks = 0;
  uint64_t bytes = 0;
  bool whole = files > catalog && dev->rewind(dcr) && (catalog == 0 || dev->fsf((int)catalog));
  std::vector<char> buf(MAX_BLOCK_LENGTH);
  for (uint32_t file = catalog; whole && file < files;) {
    const int n = dev->read_block_raw(buf.data(), (uint32_t)buf.size());
    if (n == 0) {
      file++;  // the mark ending this file
      continue;
    }
    const uint32_t len = n >= (int)(BLKHDR2_LENGTH + WRITE_RECHDR_LENGTH) ? session_block_length(buf.data()) : 0;
    whole = len > 0 && len <= (uint32_t)n && is_session_block(buf.data(), len);
    blocks++;
    bytes += (uint32_t)n;
  }
  if (whole && blocks > 0) {
    dev->clear_state(ST_EOT | ST_EOF);
    whole = dev->eod(dcr) && dev->file == files;
  }
  if (!whole || blocks == 0) {
    Jmsg(dcr->jcr, M_ERROR, 0,
         "I cannot write on Volume \"%s\" because:\nThe number of files mismatch! Volume=%u Catalog=%u\n",
         dcr->VolumeName, files, catalog);
    return false;
  }
  std::string extent = std::to_string(files) + " > " + std::to_string(catalog) + " files";
  keep_unended_sessions(dcr, extent.c_str(), blocks, dcr->VolCatInfo.VolCatBytes + bytes, files);
  return true;
}
}  // namespace

// Merges field by field: a null field keeps the request now in force, which may come from an
// earlier call and need not be the failing default. Several callers can thus each install their
// part; reset_devuse_dir_requests drops them all at once.
void set_devuse_dir_requests(const DEVUSE_DIR_REQUESTS& req) {
  if (req.dir_find_next_appendable_volume) requests.dir_find_next_appendable_volume = req.dir_find_next_appendable_volume;
  if (req.dir_ask_sysop_to_mount_volume) requests.dir_ask_sysop_to_mount_volume = req.dir_ask_sysop_to_mount_volume;
  if (req.dir_ask_sysop_to_create_appendable_volume) {
    requests.dir_ask_sysop_to_create_appendable_volume = req.dir_ask_sysop_to_create_appendable_volume;
  }
  if (req.dir_send_job_status) requests.dir_send_job_status = req.dir_send_job_status;
}

void reset_devuse_dir_requests() { requests = default_requests; }
const DEVUSE_DIR_REQUESTS& devuse_dir_requests() { return requests; }

// The in-use list has to be created first, because the callback table is then read, changed in
// three fields and written back whole; reading it earlier would put the old list hooks back.
void install_device_use_hooks() {
  create_volume_list();
  // Starts from the hooks in force: the in-use list's hooks were just put
  // there, and a field left null would reset them to the defaults.
  DEV_CALLBACKS cb = dev_callbacks();
  cb.mount_next_write_volume = hook_mount_next;
  cb.get_autochanger_loaded_slot = get_autochanger_loaded_slot;
  cb.mount = hook_mount;
  set_dev_callbacks(cb);
}

// The device's catalog record is overwritten with the DCR's before the status is set, so counts
// held only on the device are lost, and the DCR's own status stays as it was. Call it before
// release_volume, which clears the volume name and both records. The result of the catalog update
// is not checked.
void mark_volume_in_error(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  Jmsg(dcr->jcr, M_INFO, 0, "Marking Volume \"%s\" in Error in Catalog.\n", dcr->VolumeName);
  dev->VolCatInfo = dcr->VolCatInfo;
  bstrncpy(dev->VolCatInfo.VolCatStatus, "Error", sizeof(dev->VolCatInfo.VolCatStatus));
  Dmsg(150, "dir_update_vol_info. Set Error.\n");
  dev_callbacks().dir_update_volume_info(dcr, false);
}

// Wipes both catalog records, the label and the DCR's volume name, so anything still needed from
// them must be saved or sent first. A non-zero WroteVol is only reported; the release goes on
// regardless.
void release_volume(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  if (dcr->WroteVol) Jmsg(dcr->jcr, M_ERROR, 0, "Hey!!!!! WroteVol non-zero !!!!!\n");
  dev->file = dev->block_num = 0;
  dev->EndFile = dev->EndBlock = 0;
  dev->VolCatInfo = VOL_CATALOG_INFO{};
  dcr->VolCatInfo = VOL_CATALOG_INFO{};
  free_volume(dev);
  dev->vol_label = Volume_Label{};
  dev->clear_state(ST_LABEL | ST_READ | ST_APPEND);
  dev->label_type = LABEL_NATIVE;
  dcr->VolumeName[0] = 0;
  // Only a tape with CAP_ALWAYSOPEN stays open past this line, and that one is then taken offline
  // or rewound instead.
  if (dev->is_open() && (!dev->is_tape() || !dev->has_cap(CAP_ALWAYSOPEN))) dev->close();
  if (dev->is_open()) dev->offline_or_rewind();
  Dmsg(190, "release_volume\n");
}

int try_autolabel(DCR* dcr, bool opened) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  if ((dev->poll && !dev->is_tape()) || (!opened && dev->is_tape())) return TRY_DEFAULT;
  bool recycle = strcmp(dcr->VolCatInfo.VolCatStatus, "Recycle") == 0;
  if (dev->has_cap(CAP_LABEL) && (dcr->VolCatInfo.VolCatBytes == 0 || (!dev->is_tape() && recycle))) {
    Dmsg(150, "Create volume label\n");
    dev->dev_errno = 0;
    if (write_new_volume_label_to_dev(dcr, dcr->VolumeName, dcr->pool_name, false, false)) {
      Dmsg(150, "dir_update_vol_info. Set Append\n");
      // The label's bytes were counted on the device while it was written;
      // they stay counted so that the catalog matches the volume file.
      uint64_t label_bytes = dev->VolCatInfo.VolCatBytes;
      dev->VolCatInfo = dcr->VolCatInfo;
      dev->VolCatInfo.VolCatBytes = label_bytes;
      if (!dev_callbacks().dir_update_volume_info(dcr, true)) return TRY_ERROR;
      Jmsg(jcr, M_INFO, 0, "Labeled new Volume \"%s\" on device %s.\n", dcr->VolumeName, dev->print_name);
      return TRY_READ_LABEL;
    }
    Dmsg(100, "!write_vol_label\n");
    if (dev->dev_errno == ENOSPC) {
      // Not even a label fits: every further volume would fail alike. The
      // volume file may exist by now, holding no label.
      mark_volume_in_error(dcr);
      Jmsg(jcr, M_FATAL, 0, "Cannot label Volume \"%s\" on device %s. ERR=%s\n", dcr->VolumeName,
           dev->print_name, strerror(ENOSPC));
      return TRY_ERROR;
    }
    if (dev->dev_errno == ENAMETOOLONG || dev->dev_errno == EMEDIUMTYPE) {
      // The Pool's names or label type cannot go on this device: the next
      // volume would fail alike, and this one is not to blame.
      set_jcr_job_status(jcr, JOBSTAT_ERROR);
      return TRY_ERROR;
    }
    if (opened) mark_volume_in_error(dcr);
    return TRY_NEXT_VOLUME;
  }
  if (!dev->has_cap(CAP_LABEL) && dcr->VolCatInfo.VolCatBytes == 0) {
    Jmsg(jcr, M_WARNING, 0, "Device %s not configured to autolabel Volumes.\n", dev->print_name);
  }
  if (dev->has_cap(CAP_REM)) return TRY_DEFAULT;
  Jmsg(jcr, M_WARNING, 0, "Volume \"%s\" not on device %s.\n", dcr->VolumeName, dev->print_name);
  mark_volume_in_error(dcr);
  return TRY_NEXT_VOLUME;
}

bool mount_next_write_volume(DCR* dcr, bool release) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  int retry = 0;
  bool ask = false;
  bool autochanger = false;
  Dmsg(150, "Enter mount_next_volume(release=%d) dev=%s\n", release, dev->print_name);
  init_device_wait_timers(dcr);

  MountState state = MS_NEXT_PASS;
  while (state != MS_DONE && state != MS_FAILED) {
    switch (state) {
      case MS_NEXT_PASS: {
        Dmsg(150, "mount_next_vol retry=%d\n", retry);
        if (!dev->poll && retry++ > 4) {
          dcr->VolCatInfo.Slot = 0;
          if (!requests.dir_ask_sysop_to_mount_volume(dcr)) {
            Jmsg(jcr, M_FATAL, 0, "Too many errors trying to mount device %s.\n", dev->print_name);
            state = MS_FAILED;
            break;
          }
        }
        if (job_canceled(jcr)) {
          Jmsg(jcr, M_FATAL, 0, "Job %d canceled.\n", (int)jcr->JobId);
          state = MS_FAILED;
          break;
        }
        if (release) {
          Dmsg(150, "mount_next_volume release=1\n");
          release_volume(dcr);
          ask = true;
        }
        Dmsg(200, "Before dir_find_next_appendable_volume.\n");
        bool found = false;
        while (!(found = requests.dir_find_next_appendable_volume(dcr))) {
          Dmsg(200, "not dir_find_next\n");
          if (job_canceled(jcr) || !requests.dir_ask_sysop_to_create_appendable_volume(dcr)) break;
          Dmsg(200, "Again dir_find_next_append...\n");
        }
        if (!found || job_canceled(jcr)) {
          state = MS_FAILED;
          break;
        }
        Dmsg(150, "After find_next_append. Vol=%s Slot=%d Parts=%d\n", dcr->VolumeName, dcr->VolCatInfo.Slot,
             dcr->VolCatInfo.VolCatParts);
        int loaded = autoload_device(dcr, 1, nullptr);
        if (loaded > 0) {
          autochanger = true;
          ask = false;
        } else {
          autochanger = false;
          dcr->VolCatInfo.Slot = 0;
        }
        Dmsg(200, "autoload_dev returns %d\n", loaded);
        if (!release && dev->is_tape() && dev->has_cap(CAP_AUTOMOUNT)) {
          ask = false;
          Dmsg(150, "(1)Ask=0\n");
        }
        // Nobody can mount anything on a device that is not removable (a
        // directory of volume files): asking would stop a job that fills a
        // volume until the wait runs out, where the next volume can simply
        // be opened or labelled.
        if (!dev->has_cap(CAP_REM)) {
          ask = false;
          Dmsg(150, "(2)Ask=0\n");
        }
        Dmsg(150, "Ask=%d autochanger=%d\n", ask, autochanger);
        release = true;
        if (ask) {
          if (!requests.dir_ask_sysop_to_mount_volume(dcr)) {
            Dmsg(150, "Error return ask_sysop ...\n");
            state = MS_FAILED;
            break;
          }
          if (job_canceled(jcr)) {
            state = MS_FAILED;
            break;
          }
        }
        Dmsg(150, "want vol=%s\n", dcr->VolumeName);
        if (dev->poll && dev->has_cap(CAP_CLOSEONPOLL)) dev->close();
        int mode = dev->has_cap(CAP_STREAM_DEVICE) ? OPEN_WRITE_ONLY : OPEN_READ_WRITE;
        if (dev->open(dcr, mode) < 0) {
          // This first try may only make the volume file; a volume that
          // cannot be labelled at all (no space) ends the mount at once.
          if (try_autolabel(dcr, false) == TRY_ERROR) {
            state = MS_FAILED;
            break;
          }
          if (dev->open(dcr, mode) < 0) {
            Dmsg(150, "open_device failed: ERR=%s\n", dev->errmsg);
            if ((dev->is_file() && dev->has_cap(CAP_REM)) || dev->is_dvd()) {
              Dmsg(150, "call scan_dir_for_vol\n");
              bool mounted = !dev->is_dvd() || dev->mount(0);
              if (mounted && dev->scan_dir_for_volume(dcr) && dev->open(dcr, mode) >= 0) {
                state = MS_READ_LABEL;
                break;
              }
              if (dev->is_dvd()) unmount_dev(dev, 0);
            }
            if (try_autolabel(dcr, false) == TRY_READ_LABEL) {
              state = MS_READ_LABEL;
              break;
            }
            if (dev->poll || dev->is_dvd() || dev->has_cap(CAP_REM)) {
              state = MS_NEXT_PASS;
              break;
            }
            Jmsg(jcr, M_ERROR, 0, "Could not open device %s: ERR=%s\n", dev->print_name, dev->errmsg);
            state = MS_FAILED;
            break;
          }
        }
        state = MS_READ_LABEL;
        break;
      }

      case MS_READ_LABEL: {
        int vol_label_status;
        if (dev->has_cap(CAP_STREAM_DEVICE)) {
          create_volume_label(dev, dcr->VolumeName, "Default", false);
          dev->vol_label.LabelType = PRE_LABEL;
          vol_label_status = VOL_OK;
        } else {
          vol_label_status = read_dev_volume_label(dcr);
        }
        if (job_canceled(jcr)) {
          state = MS_FAILED;
          break;
        }
        Dmsg(150, "Want dirVol=%s dirStat=%s\n", dcr->VolumeName, dcr->VolCatInfo.VolCatStatus);
        switch (vol_label_status) {
          case VOL_OK:
            Dmsg(150, "Vol OK name=%s\n", dcr->VolumeName);
            dev->VolCatInfo = dcr->VolCatInfo;
            state = MS_MOUNTED;
            break;
          case VOL_NAME_ERROR:
            state = MS_NAME_ERROR;
            break;
          case VOL_IO_FAILED:
            if (dev->is_dvd()) {
              Jmsg(jcr, M_FATAL, 0, "%s", jcr->errmsg);
              mark_volume_in_error(dcr);
              state = MS_FAILED;
              break;
            }
            [[fallthrough]];
          case VOL_UNLABELED:
            if (vol_label_status == VOL_UNLABELED || !dev->is_dvd()) {
              int t = try_autolabel(dcr, true);
              if (t == TRY_NEXT_VOLUME) {
                state = MS_NEXT_PASS;
                break;
              }
              if (t == TRY_READ_LABEL) break;  // read the new label again
              if (t == TRY_ERROR) {
                state = MS_FAILED;
                break;
              }
            }
            [[fallthrough]];
          default:
            Dmsg(200, "VOL_NO_MEDIA or default.\n");
            if (dev->poll) Dmsg(200, "Msg suppressed by poll: %s\n", jcr->errmsg);
            ask = true;
            if (dev->requires_mount()) dev->close();
            state = MS_NEXT_PASS;
            break;
        }
        break;
      }

      case MS_NAME_ERROR: {
        if (!dev->has_cap(CAP_REM)) {
          Jmsg(jcr, M_WARNING, 0, "Volume \"%s\" not on device %s.\n", dcr->VolumeName, dev->print_name);
          mark_volume_in_error(dcr);
          state = MS_NEXT_PASS;
          break;
        }
        Dmsg(150, "Vol NAME Error Name=%s\n", dcr->VolumeName);
        if (dev->poll && strcmp(dev->refused_volume_name, dev->vol_label.VolumeName) == 0) {
          ask = true;
          Dmsg(200, "Vol Name error supress due to poll. Name=%s\n", dcr->VolumeName);
          state = MS_NEXT_PASS;
          break;
        }
        VOL_CATALOG_INFO dcr_info = dcr->VolCatInfo;
        VOL_CATALOG_INFO dev_info = dev->VolCatInfo;
        char wanted[MAX_NAME_LENGTH];
        bstrncpy(wanted, dcr->VolumeName, sizeof(wanted));
        bstrncpy(dcr->VolumeName, dev->vol_label.VolumeName, sizeof(dcr->VolumeName));
        if (dev_callbacks().dir_get_volume_info(dcr, VOL_INFO_FOR_WRITE)) {
          Dmsg(150, "want new name=%s\n", dcr->VolumeName);
          dev->VolCatInfo = dcr->VolCatInfo;
          state = MS_MOUNTED;
          break;
        }
        // The Director's answer line is kept before any other request.
        POOL_MEM why(PM_MESSAGE);
        pm_strcpy(why, jcr->errmsg);
        bstrncpy(dcr->VolumeName, dev->vol_label.VolumeName, sizeof(dcr->VolumeName));
        if (autochanger && !dev_callbacks().dir_get_volume_info(dcr, VOL_INFO_FOR_READ)) {
          Jmsg(jcr, M_ERROR, 0,
               "Autochanger Volume \"%s\" not found in slot %d.\n    Setting InChanger to zero in catalog.\n",
               dcr_info.VolCatName, dcr_info.Slot);
          // Only InChanger changes: the volume's status is sent as it is,
          // since a volume the changer does not hold must not become Append.
          dcr->VolCatInfo = dcr_info;
          dev->VolCatInfo = dcr_info;
          dcr->VolCatInfo.InChanger = false;
          dev->VolCatInfo.InChanger = false;
          Dmsg(400, "update vol info in mount\n");
          dev_callbacks().dir_update_volume_info(dcr, false);
        }
        dev->VolCatInfo = dev_info;
        bstrncpy(dev->refused_volume_name, dev->vol_label.VolumeName, sizeof(dev->refused_volume_name));
        Jmsg(jcr, M_WARNING, 0,
             "Director wanted Volume \"%s\".\n    Current Volume \"%s\" not acceptable because:\n    %s", wanted,
             dev->vol_label.VolumeName, why.c_str());
        ask = true;
        bstrncpy(dcr->VolumeName, wanted, sizeof(dcr->VolumeName));
        dcr->VolCatInfo = dcr_info;
        state = MS_NEXT_PASS;
        break;
      }

      case MS_MOUNTED: {
        // No volume is ever written by two devices: the in-use list must
        // hold this volume for this device.
        IN_USE_VOLUME entry;
        if (!find_volume(dcr->VolumeName, &entry) || entry.dev != dev) {
          new_volume(dcr, dcr->VolumeName);
          if (!find_volume(dcr->VolumeName, &entry) || entry.dev != dev) {
            Jmsg(jcr, M_WARNING, 0, "Volume \"%s\" is in use by device %s\n", dcr->VolumeName,
                 entry.dev ? entry.dev->print_name : "*unknown*");
            dev->clear_state(ST_LABEL);
            ask = true;
            state = MS_NEXT_PASS;
            break;
          }
        }
        if (dev->vol_label.LabelType == PRE_LABEL || strcmp(dcr->VolCatInfo.VolCatStatus, "Recycle") == 0) {
          bool recycle = strcmp(dcr->VolCatInfo.VolCatStatus, "Recycle") == 0;
          if (!rewrite_volume_label(dcr, recycle)) {
            mark_volume_in_error(dcr);
            state = MS_NEXT_PASS;
            break;
          }
          state = MS_DONE;
          break;
        }
        Dmsg(200, "Device previously written, moving to end of data\n");
        Jmsg(jcr, M_INFO, 0, "Volume \"%s\" previously written, moving to end of data.\n", dcr->VolumeName);
        if (!dev->eod(dcr)) {
          Jmsg(jcr, M_ERROR, 0, "Unable to position to end of data on device %s: ERR=%s\n", dev->print_name,
               dev->errmsg);
          mark_volume_in_error(dcr);
          state = MS_NEXT_PASS;
          break;
        }
        if (dev->is_dvd()) {
          uint64_t end = dev->part_start + dev->part_size;
          char ed1[50], ed2[50];
          if (end != dcr->VolCatInfo.VolCatBytes) {
            Jmsg(jcr, M_ERROR, 0,
                 "I cannot write on Volume \"%s\" because: The sizes do not match! Volume=%s Catalog=%s\n",
                 dcr->VolumeName, edit_uint64(end, ed1), edit_uint64(dcr->VolCatInfo.VolCatBytes, ed2));
            mark_volume_in_error(dcr);
            state = MS_NEXT_PASS;
            break;
          }
          Jmsg(jcr, M_INFO, 0, "Ready to append to end of Volume \"%s\" part=%d size=%s\n", dcr->VolumeName,
               (int)dev->part, edit_uint64(dcr->VolCatInfo.VolCatBytes, ed1));
        } else if (dev->is_tape()) {
          if (!check_tape_volume_files(dcr)) {
            mark_volume_in_error(dcr);
            state = MS_NEXT_PASS;
            break;
          }
          Jmsg(jcr, M_INFO, 0, "Ready to append to end of Volume \"%s\" at file=%d.\n", dcr->VolumeName,
               (int)dev->file);
        } else if (!check_file_volume_size(dcr)) {
          mark_volume_in_error(dcr);
          state = MS_NEXT_PASS;
          break;
        }
        dev->VolCatInfo.VolCatMounts++;
        Dmsg(150, "update volinfo mounts=%d\n", dev->VolCatInfo.VolCatMounts);
        if (!dev_callbacks().dir_update_volume_info(dcr, false)) {
          state = MS_FAILED;
          break;
        }
        empty_block(dcr->block);
        state = MS_DONE;
        break;
      }

      case MS_DONE:
      case MS_FAILED:
        break;
    }
  }
  if (state == MS_FAILED) return false;
  dev->set_state(ST_APPEND);
  Dmsg(150, "set APPEND, normal return from mount_next_write_volume. dev=%s\n", dev->print_name);
  return true;
}

// A false return covers both the normal end of the volume list and a failed acquire; only the
// second raises read_errors and reports a fatal message.
bool mount_next_read_volume(DCR* dcr) {
  JCR* jcr = dcr->jcr;
  SD_JCR* sjcr = sd_jcr(jcr);
  DEVICE* dev = dcr->dev;
  Dmsg(90, "NumReadVolumes=%d CurReadVolume=%d\n", sjcr ? sjcr->NumReadVolumes : 0,
       sjcr ? sjcr->CurReadVolume : 0);
  // With three volumes, a CurReadVolume of 1 or 2 goes on to the next and 3 ends the reading; a
  // job with a single volume ends at once. The counter is only tested here, not advanced.
  if (sjcr && sjcr->NumReadVolumes > 1 && sjcr->CurReadVolume < sjcr->NumReadVolumes) {
    // The finished volume is closed first, so that acquire_device_for_read starts on a closed
    // device.
    dev->close();
    if (!acquire_device_for_read(dcr)) {
      Jmsg(jcr, M_FATAL, 0, "Cannot open Dev=%s, Vol=%s\n", dev->print_name, dcr->VolumeName);
      // The reading ends here, short of the volumes it was asked for.
      if (STORED_JCR* reader = stored_jcr(jcr)) reader->read_errors++;
      return false;
    }
    return true;
  }
  Dmsg(90, "End of Device reached.\n");
  return false;
}
