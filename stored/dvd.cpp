// DVD parts: part paths, opening, burning, free space, seeking across the
// parts and truncation.
#include "stored/dvd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/bpipe.h"
#include "lib/bsys.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/mount.h"
#include "stored/mount_cmd.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"

namespace {

// Presents a DVD volume as a row of part files addressed by one byte offset. The device record
// carries the shared state: dev->part is the current part, part_start the volume offset of its
// first byte, and num_dvd_parts the count already on the disc. A part above that count is new and
// lies in the spool directory, the others are read from the mount point. Opening derives path and
// mode from this comparison, burning raises the count, and seeking walks from part to part while
// adding up their sizes. The device code reaches these functions through the callback table filled
// at the end.
bool part_path(DEVICE* dev, const char* dir, std::string& path) {
  const char* vol = dev->VolCatInfo.VolCatName;
  // The name becomes a file name: only a checked volume name (no "/", not
  // "." or "..") keeps the part inside its directory.
  if (!is_volume_name_legal(vol)) {
    Mmsg(dev->errmsg, "Illegal DVD volume name \"%s\" on device %s.\n", vol, dev->print_name);
    dev->dev_errno = EINVAL;
    return false;
  }
  if (!dir || !dir[0]) {
    Mmsg(dev->errmsg, "No directory for the DVD parts of device %s.\n", dev->print_name);
    dev->dev_errno = EINVAL;
    return false;
  }
  path = dir;
  char last = path.back();
  if (last != '/' && last != '\\') path += '/';
  path += vol;
  // Part 1 bears the bare volume name: for volume "Vol1", part 1 is "Vol1" and part 3 is "Vol1.3".
  if (dev->part > 1) path += "." + std::to_string(dev->part);
  return true;
}

// Runs a write-part or free-space command of the device; the program's
// status (0 success) with its output in `results`, or -1 when it cannot be
// built.
int run_dvd_command(DEVICE* dev, const char* tmpl, int wait, POOLMEM*& results) {
  std::vector<std::string> argv;
  if (!build_mount_command(dev, tmpl, argv, dev->errmsg)) return -1;
  return run_program_full_output_argv(argv, wait, results);
}

// Opens the current part file; a new part is created when missing, never
// through a link.
int open_part_file(DEVICE* dev, const std::string& path, int mode, bool spooled) {
  int flags = (mode == OPEN_READ_ONLY ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  // The link check applies to the last path component of spooled parts; a part on the mounted disc
  // is opened as it stands.
  if (spooled) flags |= O_NOFOLLOW;
  if (spooled && mode == CREATE_READ_WRITE) {
    // A part created afresh starts empty: a leftover file is removed (the
    // name itself, not what a link points at) and the part created anew.
    unlink(path.c_str());
  } else {
    int fd = ::open(path.c_str(), flags);
    // A mounted part is finished here, opened or failed. A spooled part that failed to open goes
    // on to the creation below.
    if (fd >= 0 || !spooled) {
      if (fd < 0) {
        berrno be;
        Mmsg(dev->errmsg, "Could not open: %s, ERR=%s\n", path.c_str(), be.bstrerror());
        dev->dev_errno = EIO;
      }
      return fd;
    }
    // This failure is provisional: the creation below may still succeed, and open_dvd_part then
    // sets dev_errno back to 0.
    berrno be;
    Mmsg(dev->errmsg, "Could not open: %s, ERR=%s\n", path.c_str(), be.bstrerror());
    dev->dev_errno = EIO;
  }
  // O_EXCL makes the creation fail when the name exists, so a spooled file that could not be
  // opened for another reason than absence is reported and not replaced.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    berrno be;
    Mmsg(dev->errmsg, "Could not open: %s, ERR=%s\n", path.c_str(), be.bstrerror());
    dev->dev_errno = EIO;
  }
  return fd;
}

// The free-space command prints one decimal number (blanks around it).
bool is_decimal_output(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  // At least one digit is required, so empty output fails. " 4700\n" passes, while "4700 MB" is
  // refused at the final test because text follows the blanks.
  if (*s < '0' || *s > '9') return false;
  while (*s >= '0' && *s <= '9') s++;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') s++;
  return *s == 0;
}

// With 2 parts on the disc, part 2 is a mounted part and part 3 a new one; with none on the disc,
// part 1 is already new.
bool is_new_part(DEVICE* dev) { return dev->part > dev->num_dvd_parts; }

}  // namespace

bool make_spooled_dvd_filename(DEVICE* dev, std::string& path) {
  const char* dir = dev->device ? dev->device->spool_directory : nullptr;
  if (!dir || !dir[0]) dir = working_directory.load();
  return part_path(dev, dir, path);
}

bool make_mounted_dvd_filename(DEVICE* dev, std::string& path) {
  return part_path(dev, dev->device ? dev->device->mount_point : nullptr, path);
}

bool check_can_write_on_non_blank_dvd(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  const char* mp = dev->device ? dev->device->mount_point : nullptr;
  DIR* d = mp ? opendir(mp) : nullptr;
  if (!d) {
    // Without a mount point there was no opendir call to set errno, so EINVAL stands in for it.
    dev->dev_errno = mp ? errno : EINVAL;
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, ".keep")) continue;
    struct stat st;
    // Looks at the entry itself, so a symbolic link counts as content whatever it points at.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
      dev->dev_errno = errno;
      ok = false;
      break;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > 0) {
      ok = false;
      break;
    }
  }
  closedir(d);
  if (ok) dev->dev_errno = EIO;
  return ok;
}

// Decides first where the current part lives, then checks the disc, and opens the file last.
// dev->fd is overwritten at the start, so a descriptor still open must have been closed by the
// caller.
int open_dvd_part(DEVICE* dev, DCR* dcr, int mode) {
  if (dcr) dev->VolCatInfo = dcr->VolCatInfo;
  dev->fd = -1;
  if (!dev->VolCatInfo.VolCatName[0]) {
    Mmsg(dev->errmsg, "Could not open DVD device %s. No Volume name given.\n", dev->print_name);
    dev->dev_errno = EIO;
    return -1;
  }
  // Part 0 means that no part has been chosen yet, the state truncate_dvd leaves behind.
  if (dev->part == 0) {
    dev->part = 1;
    dev->file_size = 0;
  }
  dev->part_size = 0;
  // The catalog count wins over the device's own. Code that changes num_dvd_parts must therefore
  // change VolCatParts in the device and in the DCR as well, or the next open brings the old value
  // back.
  if (dev->num_dvd_parts != dev->VolCatInfo.VolCatParts) dev->num_dvd_parts = dev->VolCatInfo.VolCatParts;

  std::string path;
  bool spooled = is_new_part(dev);
  if (spooled) {
    if (!make_spooled_dvd_filename(dev, path)) return -1;
    dev->set_state(ST_PART_SPOOLED);
    // A new part is opened for writing even when the caller asked for read-only.
    // dvd_open_next_part relies on this: it passes OPEN_READ_ONLY for whatever part comes next.
    if (mode != CREATE_READ_WRITE) mode = OPEN_READ_WRITE;
  } else {
    if (!make_mounted_dvd_filename(dev, path)) return -1;
    dev->clear_state(ST_PART_SPOOLED);
    // Burnt parts are never written again, so the requested mode is dropped.
    mode = OPEN_READ_ONLY;
  }
  dev->blank_dvd = false;

  // A mounted disc must either hold part 1 of the volume or, for a volume without parts, be empty.
  // A disc that does not mount is accepted below only when the volume has no parts.
  if (dev->mount(1)) {
    if (dev->num_dvd_parts > 0 || dev->truncating) {
      // Part 1 of this volume must be on the DVD.
      uint32_t saved = dev->part;
      // The path is built from dev->part, which is therefore set to 1 for a moment and put back
      // before any return.
      dev->part = 1;
      std::string first;
      bool named = make_mounted_dvd_filename(dev, first);
      dev->part = saved;
      struct stat st;
      if (!named) return -1;
      if (stat(first.c_str(), &st) < 0) {
        berrno be;
        Mmsg(dev->errmsg, "Unable to stat DVD part 1 file %s: ERR=%s\n", first.c_str(), be.bstrerror());
        Emsg(MSG_ERROR, 0, "%s", dev->errmsg);
        return -1;
      }
      if (!S_ISREG(st.st_mode)) {
        Mmsg(dev->errmsg, "DVD part 1 is not a regular file %s.\n", first.c_str());
        Emsg(MSG_ERROR, 0, "%s", dev->errmsg);
        return -1;
      }
    } else if (!check_can_write_on_non_blank_dvd(dcr)) {
      Mmsg(dev->errmsg, "The DVD in device %s contains data, please blank it before writing.\n", dev->print_name);
      Emsg(MSG_ERROR, 0, "%s", dev->errmsg);
      unmount_dev(dev, 1);
      return -1;
    } else {
      dev->blank_dvd = true;
    }
  } else {
    // Parts recorded in the catalog cannot be read without a mount. A blank disc, however, may
    // have no file system to mount, so for it the test becomes whether there is a medium at all.
    if (dev->num_dvd_parts > 0) {
      Mmsg(dev->errmsg, "Could not mount DVD device %s.\n", dev->print_name);
      Emsg(MSG_ERROR, 0, "%s", dev->errmsg);
      return -1;
    }
    // With update_dvd_freespace as the hook, a successful free-space command also sets ST_MEDIA.
    if (!dev_callbacks().update_freespace(dev)) {
      Emsg(MSG_ERROR, 0, "%s", dev->errmsg);
      return -1;
    }
    if (!dev->have_media()) {
      Mmsg(dev->errmsg, "There is no valid DVD in device %s.\n", dev->print_name);
      Emsg(MSG_ERROR, 0, "%s", dev->errmsg);
      return -1;
    }
  }

  // Kept for lseek_dvd, which reopens part 1 in this mode when it has to go back.
  dev->openmode = mode;
  int fd = open_part_file(dev, path, mode, spooled);
  if (fd < 0) return -1;
  if (mode != OPEN_READ_ONLY) dev->set_state(ST_APPEND);
  struct stat st;
  if (fstat(fd, &st) < 0) {
    dev->dev_errno = errno;
    berrno be;
    Mmsg(dev->errmsg, "Could not fstat: %s, ERR=%s\n", path.c_str(), be.bstrerror());
    ::close(fd);
    return -1;
  }
  dev->dev_errno = 0;
  // The seek and the start of the next part are computed from this size, so it is taken from the
  // open descriptor.
  dev->part_size = (uint64_t)st.st_size;
  dev->fd = fd;
  dev->update_pos(dcr);
  return fd;
}

bool update_dvd_freespace(DEVICE* dev) {
  if (!dev->is_dvd() || dev->is_freespace_ok()) return true;
  // The result is ignored on purpose of the flow: the free-space command below is run for a disc
  // that did not mount, too.
  dev->mount(1);
  // The mount may have refreshed it already.
  if (dev->is_freespace_ok()) return true;
  const char* cmd = dev->device ? dev->device->free_space_command : nullptr;
  if (!cmd || !cmd[0]) {
    dev->clear_state(ST_FREESPACE_OK | ST_MEDIA);
    dev->free_space = 0;
    dev->free_space_errno = 0;
    Mmsg(dev->errmsg, "No FreeSpace command defined.\n");
    return false;
  }
  POOLMEM* results = get_pool_memory(PM_MESSAGE);
  // Each of the three tries gets half of the open wait: with max_open_wait 300 that is 150 a try,
  // besides the one-second pauses between tries.
  int wait = dev->max_open_wait / 2;
  bool ok = false;
  for (int attempt = 0; attempt < 3 && !ok; attempt++) {
    if (attempt > 0) bmicrosleep(1, 0);
    results[0] = 0;
    int status = run_dvd_command(dev, cmd, wait, results);
    // An exit status of 0 is not enough; output that is not a plain number counts as a failed try.
    if (status == 0 && is_decimal_output(results)) {
      dev->free_space = (uint64_t)str_to_int64(results);
      dev->set_state(ST_FREESPACE_OK | ST_MEDIA);
      dev->free_space_errno = 0;
      // Removes the message an earlier failed try may have left.
      dev->errmsg[0] = 0;
      ok = true;
    } else {
      dev->clear_state(ST_FREESPACE_OK);
      dev->free_space = 0;
      dev->free_space_errno = EPIPE;
      berrno be;
      Mmsg(dev->errmsg, "Cannot run free space command. Results=%s ERR=%s\n", results,
           be.bstrerror(status < 0 ? EINVAL : status));
    }
  }
  if (!ok) dev->dev_errno = dev->free_space_errno;
  free_pool_memory(results);
  return ok;
}

bool dvd_write_part(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  std::string spooled;
  if (!make_spooled_dvd_filename(dev, spooled)) return false;
  if (dev->part_size == 0 && !dev->truncating) {
    unlink(spooled.c_str());
    dev->clear_state(ST_PART_SPOOLED);
    return true;
  }
  dev->clear_state(ST_FREESPACE_OK);
  const char* cmd = dev->device ? dev->device->write_part_command : nullptr;
  int wait = dev->part == 1 ? 16000 : dev->max_open_wait + (int)(dev->part_size / 345600);
  POOLMEM* results = get_pool_memory(PM_MESSAGE);
  results[0] = 0;
  int status = cmd && cmd[0] ? run_dvd_command(dev, cmd, wait, results) : -1;
  if (!cmd || !cmd[0]) pm_strcpy(results, "no Write Part Command defined");
  dev->blank_dvd = false;
  if (status != 0) {
    Jmsg(dcr->jcr, MSG_FATAL, 0, "Error writing part %d to the DVD: ERR=%s\n", dev->part, results);
    Mmsg(dev->errmsg, "Error while writing current part to the DVD: %s", results);
    dev->dev_errno = EIO;
    if (!dev->truncating) mark_volume_in_error(dcr);
    // The writer failed: the job ends here rather than wait for another
    // volume that the same writer would fail to burn.
    if (dcr->jcr && dcr->jcr->JobId != 0) set_jcr_job_status(dcr->jcr, JOBSTAT_ERROR);
    free_pool_memory(results);
    return false;
  }
  free_pool_memory(results);
  Jmsg(dcr->jcr, MSG_INFO, 0, "Part %d (%lld bytes) written to DVD.\n", dev->part, (long long)dev->part_size);
  dev->num_dvd_parts++;
  dev->VolCatInfo.VolCatParts = dev->num_dvd_parts;
  dcr->VolCatInfo.VolCatParts = dev->num_dvd_parts;
  unlink(spooled.c_str());
  dev->clear_state(ST_PART_SPOOLED | ST_MOUNTED);
  dev->mount(1);
  char ed1[50];
  Jmsg(dcr->jcr, MSG_INFO, 0, "Remaining free space %s on %s\n", edit_uint64_with_commas(dev->free_space, ed1),
       dev->print_name);
  return true;
}

int dvd_open_next_part(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  if (!dev->is_dvd()) return -1;
  // An empty new part is already the place to write next. Staying on it avoids burning nothing and
  // skipping a part number.
  if (dev->can_append() && is_new_part(dev) && dev->part_size == 0) return dev->fd;
  // Sampled before the close, so that the decision to burn rests on the part as it was while open.
  bool was_spooled = dev->is_part_spooled();
  dev->close_part(dcr);
  if (was_spooled && !dvd_write_part(dcr)) return -1;
  // Needs the part_size of the part just closed. With parts of 1000 and 500 bytes, part_start goes
  // from 0 to 1000 to 1500.
  dev->part_start += dev->part_size;
  dev->part++;
  if (is_new_part(dev) && dev->num_dvd_parts > 0) {
    std::string mounted;
    if (!make_mounted_dvd_filename(dev, mounted)) return -1;
    struct stat st;
    // The catalog counts this part as new, yet the disc has a file of that name. The two disagree,
    // and burning would collide with the existing part, so the open is refused.
    if (lstat(mounted.c_str(), &st) == 0) {
      dev->clear_state(ST_PART_SPOOLED);
      Mmsg(dev->errmsg, "Next Volume part already exists on DVD. Cannot continue: %s\n", mounted.c_str());
      return -1;
    }
  }
  if (dev->open(dcr, OPEN_READ_ONLY) < 0) return -1;
  dev->set_state(ST_LABEL);
  return dev->fd;
}

bool dvd_open_first_part(DCR* dcr, int mode) {
  DEVICE* dev = dcr->dev;
  dev->close_part(dcr);
  // Part number and start offset are reset together, since lseek_dvd subtracts part_start from
  // volume offsets.
  dev->part = 1;
  dev->part_start = 0;
  return dev->open(dcr, mode) >= 0;
}

int64_t lseek_dvd(DCR* dcr, int64_t offset, int whence) {
  DEVICE* dev = dcr->dev;
  switch (whence) {
    case SEEK_SET:
      // Each round changes the open part until it contains the offset. With parts of 1000 and 500
      // bytes, a seek to 1200 from part 1 opens part 2 (part_start 1000), seeks to 200 in the file
      // and returns 200 + 1000 = 1200.
      for (;;) {
        // Parts are not walked backwards: the start of an earlier part is not remembered, so the
        // search begins again at part 1.
        if ((uint64_t)offset < dev->part_start) {
          if (!dvd_open_first_part(dcr, dev->openmode)) return -1;
          continue;
        }
        // The equality lets a seek reach the start of an empty part, where no offset is below the
        // end. An offset at the end of a part that holds data belongs to the next part instead.
        if ((uint64_t)offset == dev->part_start || (uint64_t)offset < dev->part_start + dev->part_size) {
          off_t pos = ::lseek(dev->fd, (off_t)(offset - (int64_t)dev->part_start), SEEK_SET);
          return pos < 0 ? pos : pos + (int64_t)dev->part_start;
        }
        if (dvd_open_next_part(dcr) < 0) return -1;
      }
    case SEEK_CUR: {
      off_t pos = ::lseek(dev->fd, 0, SEEK_CUR);
      if (pos < 0) return pos;
      int64_t here = pos + (int64_t)dev->part_start;
      // The block reader steps back over what it read beyond a block; the
      // step may cross into the part before.
      if (offset == 0) return here;
      if (here + offset < 0) {
        errno = EINVAL;
        return -1;
      }
      // Turned into an absolute seek, so the step may cross a part boundary in either direction.
      return lseek_dvd(dcr, here + offset, SEEK_SET);
    }
    case SEEK_END: {
      if (offset > 0) {
        errno = EINVAL;
        return -1;
      }
      // A new spooled part is the last one of the volume, so its end is the end of the volume and
      // no other part needs opening.
      if (dev->is_part_spooled() && is_new_part(dev)) {
        off_t pos = ::lseek(dev->fd, 0, SEEK_END);
        return pos < 0 ? pos : pos + (int64_t)dev->part_start;
      }
      int kept = dev->openmode;
      if (!dvd_open_first_part(dcr, OPEN_READ_ONLY)) return -1;
      // Passes through the burnt parts so that part_start adds up their sizes. With 3 on the disc,
      // the loop stops at part 3 and the call after it opens new part 4. With none, part 1 is
      // itself the new part.
      if (dev->num_dvd_parts > 0) {
        while (dev->part < dev->num_dvd_parts) {
          if (dvd_open_next_part(dcr) < 0) return -1;
        }
        dev->openmode = kept;
        if (dvd_open_next_part(dcr) < 0) return -1;
      }
      off_t pos = ::lseek(dev->fd, 0, SEEK_END);
      return pos < 0 ? pos : pos + (int64_t)dev->part_start;
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

bool truncate_dvd(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  dev->clear_state(ST_FREESPACE_OK);
  dev->close_part(dcr);
  if (!unmount_dev(dev, 1)) return false;
  if (dev->is_part_spooled()) {
    std::string spooled;
    if (make_spooled_dvd_filename(dev, spooled)) unlink(spooled.c_str());
    dev->clear_state(ST_PART_SPOOLED);
  }
  dev->part = 0;
  dev->num_dvd_parts = 0;
  dev->VolCatInfo.VolCatParts = dcr->VolCatInfo.VolCatParts = 0;
  // While this is set, dvd_write_part burns an empty part and a failed burn does not mark the
  // volume in error.
  dev->truncating = true;
  bool ok = dvd_open_first_part(dcr, CREATE_READ_WRITE);
  if (ok) {
    dev->close_part(dcr);
    ok = dvd_write_part(dcr);
  }
  dev->truncating = false;
  if (!ok) return false;
  // The burn has raised the count to 1. It is set back to 0 so that the empty part is not counted
  // and the next write starts with part 1 as a new part.
  dev->part = 0;
  dev->num_dvd_parts = 0;
  dev->VolCatInfo.VolCatParts = dcr->VolCatInfo.VolCatParts = 0;
  dev->VolCatInfo.VolCatBytes = dcr->VolCatInfo.VolCatBytes = 0;
  return dev_callbacks().dir_update_volume_info(dcr, false);
}

bool dvd_close_job(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  STORED_JCR* sjcr = stored_jcr(dcr->jcr);
  if (!dev->is_dvd() || !sjcr || !sjcr->write_part_after_job || dev->part_size == 0) return true;
  // The part to burn must be the one right after those on the disc: with 2 burnt parts, part 3.
  if (dev->part < dev->num_dvd_parts + 1) {
    Jmsg(dcr->jcr, MSG_ERROR, 0,
         "Error writing. Current part less than total number of parts (%d/%d, device=%s)\n", dev->part,
         dev->num_dvd_parts, dev->print_name);
    dev->dev_errno = EIO;
    return false;
  }
  if (!dvd_write_part(dcr)) {
    Jmsg(dcr->jcr, MSG_ERROR, 0, "Unable to write last on %s: ERR=%s\n", dev->print_name, dev->errmsg);
    dev->dev_errno = EIO;
    return false;
  }
  return true;
}

void dvd_remove_empty_part(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  if (!dev->is_dvd() || dev->num_dvd_parts == 0) return;
  uint32_t saved = dev->part;
  // Borrowed for the path only and restored at once; the open part does not change.
  dev->part = dev->num_dvd_parts;
  std::string spooled;
  bool named = make_spooled_dvd_filename(dev, spooled);
  dev->part = saved;
  if (!named) return;
  struct stat st;
  if (lstat(spooled.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      unlink(spooled.c_str());
      // The spooled flag describes the current part, so it is cleared only when the file removed
      // was that part's.
      if (saved == dev->num_dvd_parts) dev->clear_state(ST_PART_SPOOLED);
    }
  } else if (saved == dev->num_dvd_parts) {
    dev->clear_state(ST_PART_SPOOLED);
  }
}

void install_dvd_hooks() {
  DEV_CALLBACKS cb = dev_callbacks();
  cb.open_dvd_device = open_dvd_part;
  cb.dvd_open_next_part = dvd_open_next_part;
  cb.dvd_write_part = dvd_write_part;
  cb.update_freespace = update_dvd_freespace;
  cb.lseek_dvd = lseek_dvd;
  cb.truncate_dvd = truncate_dvd;
  set_dev_callbacks(cb);
}
