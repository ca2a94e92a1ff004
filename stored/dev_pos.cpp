// Device positioning and tape operations: rewind, end of data, spacing,
// file marks, repositioning, byte positions, truncation, offline, status.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/message.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/tape_io.h"

namespace {

// Moves a device to a place and keeps the object's own record of it: `file`, `block_num`,
// `file_addr` and the end-of-file and end-of-tape flags. Tapes move by tape_op and are counted in
// file marks and blocks; files and DVDs use one 64-bit byte offset, with `file` as its high and
// `block_num` as its low 32 bits. reposition and eod are built from rewind, fsf, bsf and fsr, so
// they depend on those keeping the record right. Failures come back as false or -1, mostly with
// dev_errno and errmsg set.
constexpr int REWIND_RETRY_SECONDS = 5;

// Operations whose refusal by the drive retires a capability.
struct TapeOpRow {
  int op;
  const char* name;
  // 0 marks an operation with no capability to retire.
  uint32_t cap;
};
const TapeOpRow tape_op_rows[] = {
    {MTRESET, "MTRESET", 0},   {MTFSF, "MTFSF", CAP_FSF},
    {MTBSF, "MTBSF", CAP_BSF}, {MTFSR, "MTFSR", CAP_FSR},
    {MTBSR, "MTBSR", CAP_BSR}, {MTWEOF, "WTWEOF", CAP_EOF},
    {MTREW, "MTREW", 0},       {MTOFFL, "MTOFFL", 0},
    {MTEOM, "WTEOM", CAP_EOM}, {MTSETBLK, "MTSETBLK", 0},
    {MTSETDRVBUFFER, "MTSETDRVBUFFER", 0},
    {MTUNLOCK, "MTUNLOCK", 0}, {MTLOAD, "MTLOAD", 0},
};

void sleep_seconds(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

// Subtracts without going below zero: positions are unsigned counts.
uint32_t sub_floor0(uint32_t v, int n) { return n > 0 && (uint32_t)n > v ? 0 : v - (uint32_t)n; }

}  // namespace

// Call it straight after the failed operation, since it works from errno. `func` is the tape
// operation that failed, or -1 when no capability should be retired.
void DEVICE::clrerror(int func) {
  dev_errno = errno;
  if (errno == EIO) VolCatInfo.VolCatErrors++;
  if (!is_tape()) return;

  // These two codes mean the operation itself is not supported, so its capability is dropped and
  // later calls choose another route. After a refused MTFSF, for example, fsf stops using the
  // branches that need CAP_FSF.
  if (errno == ENOTTY || errno == ENOSYS) {
    if (func != -1) {
      const char* msg = nullptr;
      char buf[100];
      for (const TapeOpRow& row : tape_op_rows) {
        if (row.op == func) {
          msg = row.name;
          clear_cap(row.cap);
          break;
        }
      }
      if (!msg) {
        snprintf(buf, sizeof(buf), "unknown func code %d", func);
        msg = buf;
      }
      dev_errno = ENOSYS;
      Mmsg(errmsg, "I/O function \"%s\" not supported on this device.\n", msg);
      Emsg(MSG_ERROR, 0, "%s", errmsg);
    }
  }
  // Reading the status clears the drive's error condition.
  struct mtget mt_stat;
  // The status call can change errno, and a caller may still want the earlier value.
  int saved = errno;
  tape_ioctl(fd, MTIOCGET, &mt_stat);
  errno = saved;
}

// Gives -1 when the capability is missing, the status call fails or the drive does not know its
// file number. Callers then fall back on their own count or treat it as an error.
int32_t DEVICE::get_os_tape_file() {
  struct mtget mt_stat;
  if (has_cap(CAP_USEMTIOCGET) && tape_ioctl(fd, MTIOCGET, &mt_stat) == 0 && mt_stat.mt_fileno >= 0) {
    return mt_stat.mt_fileno;
  }
  return -1;
}

bool DEVICE::rewind(DCR* dcr) {
  // Flags and counters are reset before the drive moves, so they read as start of tape even when
  // the rewind fails.
  clear_state(ST_EOT | ST_EOF | ST_WEOT);
  block_num = file = 0;
  file_size = file_addr = 0;
  if (!is_open()) {
    // A DVD that is not open also fails, but without a message.
    if (!is_dvd()) {
      dev_errno = EBADF;
      Mmsg(errmsg, "Bad call to rewind. Device %s not open\n", print_name);
      Emsg(MSG_ABORT, 0, "%s", errmsg);
    }
    return false;
  }
  if (is_tape()) {
    // Each failure uses up 5 seconds of the allowance, the one answered by reopening included.
    // With max_rewind_wait at 15 and a DCR there are at most three tries: reopen after the first,
    // sleep after the second, give up after the third.
    int remaining = max_rewind_wait;
    bool first = true;
    for (;;) {
      if (tape_op(fd, MTREW, 1) == 0) break;
      clrerror(MTREW);
      remaining -= REWIND_RETRY_SECONDS;
      // Reopening is tried once and only with a DCR; eod and reposition pass null and so go
      // straight to the wait.
      if (first && dcr) {
        first = false;
        // A drive that went away and came back needs a fresh descriptor.
        int mode = openmode;
        tape_close(fd);
        fd = -1;
        if (open(dcr, mode) < 0) return false;
        continue;
      }
      // Only an I/O error is worth waiting out; other errors end the loop at once.
      if (dev_errno == EIO && remaining > 0) {
        sleep_seconds(REWIND_RETRY_SECONDS);
        continue;
      }
      Mmsg(errmsg, "Rewind error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
      return false;
    }
  } else if (is_file()) {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      dev_errno = errno;
      Mmsg(errmsg, "lseek error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
      return false;
    }
  } else if (is_dvd()) {
    if (dev_callbacks().lseek_dvd(dcr, 0, SEEK_SET) < 0) {
      // A hook may fail without setting errno; EIO keeps dev_errno from reading as no error.
      dev_errno = errno ? errno : EIO;
      Mmsg(errmsg, "lseek error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
      return false;
    }
  }
  return true;
}

bool DEVICE::eod(DCR* dcr) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad call to eod. Device %s not open\n", print_name);
    return false;
  }
  if (at_eot()) return true;
  clear_state(ST_EOF);
  file = block_num = 0;
  file_addr = file_size = 0;

  if (is_fifo()) return true;
  if (!is_tape()) {
    int64_t pos = is_dvd() ? dev_callbacks().lseek_dvd(dcr, 0, SEEK_END) : ::lseek(fd, 0, SEEK_END);
    if (pos < 0) {
      dev_errno = errno ? errno : EIO;
      Mmsg(errmsg, "lseek error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
      return false;
    }
    // Turns the offset just reached into file, block_num and file_addr.
    update_pos(dcr);
    set_state(ST_EOT);
    return true;
  }

  int op = -1;
  if (has_cap(CAP_FASTFSF) && !has_cap(CAP_EOM)) {
    // Without a file number from the system, the count has to start from the beginning of the
    // tape.
    if (get_os_tape_file() < 0 && !rewind(nullptr)) return false;
    op = MTFSF;
  }
  // One jump to the end tells nothing about how many marks were passed, so this route needs the
  // drive to report its file number.
  if (has_cap(CAP_USEMTIOCGET) && (has_cap(CAP_FASTFSF) || has_cap(CAP_EOM))) {
    int count = 32767;
    if (has_cap(CAP_EOM)) {
      op = MTEOM;
      // MTEOM gets there in one operation; the large count is for MTFSF, which has to pass all the
      // remaining file marks.
      count = 1;
    }
    if (tape_op(fd, op, count) < 0) {
      clrerror(op);
      Mmsg(errmsg, "ioctl MTEOM error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
      return false;
    }
    int32_t os_file = get_os_tape_file();
    if (os_file < 0) {
      clrerror(-1);
      Mmsg(errmsg, "ioctl MTIOCGET error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
      return false;
    }
    set_ateof();
    // Assigned after set_ateof so that the drive's number is the one that stays.
    file = (uint32_t)os_file;
  } else {
    // The slow route counts marks one at a time, so it must start where `file` is known to be 0.
    if (!rewind(nullptr)) return false;
    while (!at_eot()) {
      uint32_t file_num = file;
      if (!fsf(1)) return false;
      // fsf can succeed without advancing `file` or reaching end of tape, for instance when
      // neither CAP_FSF nor CAP_FSR is set. Taking that as the end keeps the loop from running
      // forever.
      if (file_num == file && !at_eot()) {
        set_ateof();
        int32_t os_file = get_os_tape_file();
        if (os_file >= 0) file = (uint32_t)os_file;
        break;
      }
    }
  }
  // For these drives the tape is moved back over one file mark. bsf lowers `file`, so without a
  // number from the drive the increment undoes it: 7 becomes 6, then 7 again. bsf also clears
  // ST_EOT, so a later eod does the work again.
  if (has_cap(CAP_BSFATEOM)) {
    bool ok = bsf(1);
    int32_t os_file = get_os_tape_file();
    if (os_file >= 0) {
      file = (uint32_t)os_file;
    } else {
      file++;
    }
    return ok;
  }
  return true;
}

// Picks one of three routes by capability: a single MTFSF checked against the drive's file number,
// a read before each MTFSF, or record spacing through fsr. Devices other than tapes succeed
// without moving.
bool DEVICE::fsf(int num) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad call to fsf. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  if (!is_tape()) return true;
  if (at_eot()) {
    // Being at the end already is a refusal, not an I/O error, hence no error code.
    dev_errno = 0;
    Mmsg(errmsg, "Device %s at End of Tape.\n", print_name);
    return false;
  }
  block_num = 0;

  if (has_cap(CAP_FSF) && has_cap(CAP_USEMTIOCGET) && has_cap(CAP_FASTFSF)) {
    int32_t os_file;
    if (tape_op(fd, MTFSF, num) == 0 && (os_file = get_os_tape_file()) >= 0) {
      set_ateof();
      file = (uint32_t)os_file;
      return true;
    }
    set_state(ST_EOT);
    clrerror(MTFSF);
    Mmsg(errmsg, "ioctl MTFSF error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
    return false;
  }

  // Without a file number from the drive, a record is read before each space so that two file
  // marks in a row are noticed. On a tape with data, mark, mark, the first pass reads data and
  // spaces over the first mark, giving file 1; the second reads nothing while ST_EOF is set, so it
  // sets ST_EOT and `file` stays 1.
  if (has_cap(CAP_FSF)) {
    uint32_t rbuf_len = max_block_size ? max_block_size : BLOCK_SIZE_DEFAULT;
    POOLMEM* rbuf = get_memory((int32_t)rbuf_len);
    bool ok = true;
    for (int i = 0; i < num && !at_eot(); i++) {
      // Cleared so the tests below see only this read's error.
      errno = 0;
      int stat = tape_read(fd, rbuf, rbuf_len);
      if (stat < 0) {
        if (errno == ENOMEM) {
          stat = (int)rbuf_len;  // a block larger than the buffer is data
        } else if (errno == ENOSPC && at_eof()) {
          // Just after a file mark, running out of space is handled like an empty read, which ends
          // the search below.
          stat = 0;
        } else {
          set_state(ST_EOT);
          clrerror(-1);
          Mmsg(errmsg, "read error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
          ok = false;
          break;
        }
      }
      if (stat == 0) {
        if (at_eof()) {
          set_state(ST_EOT);  // two file marks in a row: the end of data
          break;
        }
        // The empty read has itself crossed the mark, so no MTFSF follows; the flag lets the next
        // pass recognise a second mark.
        set_state(ST_EOF);
      } else {
        clear_state(ST_EOF | ST_EOT);
        if (tape_op(fd, MTFSF, 1) < 0) {
          set_state(ST_EOT);
          clrerror(MTFSF);
          Mmsg(errmsg, "ioctl MTFSF error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
          ok = false;
          break;
        }
        set_state(ST_EOF);
      }
      file++;
      file_addr = file_size = 0;
      block_num = 0;
    }
    free_memory(rbuf);
    // Reaching the end of data early still returns true here, so callers must test at_eot() to
    // learn whether all `num` files were passed.
    return ok;
  }

  // The count is the largest int, so the drive is meant to stop at a file mark first. fsr then
  // returns false but updates the flags, which is why its result is ignored and at_eot() decides.
  for (int i = 0; i < num && !at_eot(); i++) fsr(2147483647);
  if (at_eot()) {
    dev_errno = 0;
    Mmsg(errmsg, "Device %s at End of Tape.\n", print_name);
    return false;
  }
  return true;
}

bool DEVICE::fsr(int num) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad call to fsr. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  if (!is_tape()) return false;
  if (!has_cap(CAP_FSR)) {
    Mmsg(errmsg, "ioctl MTFSR not permitted on %s.\n", print_name);
    return false;
  }
  if (tape_op(fd, MTFSR, num) == 0) {
    clear_state(ST_EOF);
    block_num += (uint32_t)num;
    return true;
  }
  // clrerror and the status call may change errno; the message needs the original.
  int saved = errno;
  clrerror(MTFSR);
  struct mtget mt_stat;
  // A failed space may have stopped partway, so the drive's own position replaces the count. A
  // negative block number means unknown and becomes 0.
  if (has_cap(CAP_USEMTIOCGET) && tape_ioctl(fd, MTIOCGET, &mt_stat) == 0 && mt_stat.mt_fileno >= 0) {
    file = (uint32_t)mt_stat.mt_fileno;
    block_num = mt_stat.mt_blkno >= 0 ? (uint32_t)mt_stat.mt_blkno : 0;
  } else if (at_eof()) {
    // With no position from the drive, one failure is taken as a file mark and another while still
    // at that mark as the end of the tape.
    set_state(ST_EOT);
  } else {
    set_ateof();
  }
  Mmsg(errmsg, "ioctl MTFSR %d error on %s. ERR=%s.\n", num, print_name, strerror(saved));
  return false;
}

bool DEVICE::bsf(int num) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad call to bsf. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  if (!is_tape()) {
    Mmsg(errmsg, "Device %s cannot BSF because it is not a tape.\n", print_name);
    return false;
  }
  clear_state(ST_EOT | ST_EOF);
  // Lowered before the drive moves, so the count has changed even if the operation fails. It stops
  // at 0: from file 2, going back 5 gives 0.
  file = sub_floor0(file, num);
  file_addr = file_size = 0;
  if (tape_op(fd, MTBSF, num) < 0) {
    clrerror(MTBSF);
    Mmsg(errmsg, "ioctl MTBSF error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
    return false;
  }
  return true;
}

bool DEVICE::bsr(int num) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad call to bsr_dev. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  if (!is_tape()) return false;
  if (!has_cap(CAP_BSR)) {
    Mmsg(errmsg, "ioctl MTBSR not permitted on %s.\n", print_name);
    return false;
  }
  // Counts only within the current file: spacing back past its start leaves block_num at 0 and
  // `file` unchanged.
  block_num = sub_floor0(block_num, num);
  clear_state(ST_EOF | ST_EOT);
  if (tape_op(fd, MTBSR, num) < 0) {
    clrerror(MTBSR);
    Mmsg(errmsg, "ioctl MTBSR error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
    return false;
  }
  return true;
}

bool DEVICE::weof(int num) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad call to weof_dev. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  file_size = 0;
  if (!is_tape()) return true;
  // File marks overwrite what follows on the tape, so the device must be in append state.
  if (!can_append()) {
    Mmsg(errmsg, "Attempt to WEOF on non-appendable Volume\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  clear_state(ST_EOF | ST_EOT);
  // Unlike bsf and bsr, the counters move only once the drive has succeeded: from file 4, writing
  // 2 marks gives file 6, block 0.
  if (tape_op(fd, MTWEOF, num) == 0) {
    block_num = 0;
    file += (uint32_t)num;
    file_addr = 0;
    return true;
  }
  clrerror(MTWEOF);
  Mmsg(errmsg, "ioctl MTWEOF error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
  return false;
}

bool DEVICE::reposition(DCR* dcr, uint32_t rfile, uint32_t rblock) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad call to reposition. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  if (!is_tape()) {
    // The file number is the high half of the offset: rfile 1 and rblock 16 give 4294967312.
    // update_pos splits it the same way.
    uint64_t pos = ((uint64_t)rfile << 32) | rblock;
    if (is_fifo() || lseek(dcr, (int64_t)pos, SEEK_SET) < 0) {
      dev_errno = is_fifo() ? ESPIPE : errno;
      Mmsg(errmsg, "lseek error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
      return false;
    }
    file = rfile;
    block_num = rblock;
    file_addr = pos;
    return true;
  }

  // Going to an earlier file starts over from the beginning: from file 5 to file 3 is a rewind,
  // then fsf(3) below, as rewind has set `file` to 0.
  if (rfile < file) {
    if (!rewind(nullptr)) return false;
  }
  if (rfile > file) {
    if (!fsf((int)(rfile - file))) return false;
  }
  if (rblock < block_num) {
    // Back to the start of this file. In the first file there is no file
    // mark before it to space back over: rewinding gets there.
    if (file == 0) {
      if (!rewind(nullptr)) return false;
    } else {
      // Back over the mark before this file, then forward over it again: from file 3 block 9, bsf
      // gives file 2 and fsf gives file 3 with block_num 0.
      bsf(1);
      fsf(1);
    }
  }
  if (has_cap(CAP_BLOCKPOSITIONING)) {
    if (block_num < rblock) return fsr((int)(rblock - block_num));
    return true;
  }
  // Without block positioning the blocks in between are read and passed over. The loop relies on
  // each successful read advancing block_num.
  while (block_num < rblock) {
    if (!read_block_from_dev(dcr, false)) {
      dev_errno = errno;
      return false;
    }
  }
  return true;
}

bool DEVICE::update_pos(DCR* dcr) {
  if (!is_open()) {
    dev_errno = EBADF;
    Mmsg(errmsg, "Bad device call. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", errmsg);
    return false;
  }
  // Other devices have no byte offset to ask for; their counters stand as they are.
  if (!is_file() && !is_dvd()) return true;
  file = 0;
  file_addr = 0;
  int64_t pos = lseek(dcr, 0, SEEK_CUR);
  if (pos < 0) {
    dev_errno = errno;
    Pmsg(0, "Seek error: ERR=%s\n", strerror(dev_errno));
    Mmsg(errmsg, "lseek error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
    return false;
  }
  file_addr = (uint64_t)pos;
  // The cast keeps the low 32 bits: offset 4294967312 gives block 16 here and file 1 below.
  block_num = (uint32_t)pos;
  file = (uint32_t)((uint64_t)pos >> 32);
  return true;
}

// Keeps the system call's contract, -1 with errno set. Inside the class a plain lseek means this
// method, so the system's needs the leading `::`.
int64_t DEVICE::lseek(DCR* dcr, int64_t offset, int whence) {
  if (is_dvd()) return dev_callbacks().lseek_dvd(dcr, offset, whence);
  if (is_file()) return ::lseek(fd, (off_t)offset, whence);
  errno = ESPIPE;
  return -1;
}

bool DEVICE::truncate(DCR* dcr) {
  if (is_tape()) return true;
  if (is_fifo()) return false;
  if (is_dvd()) return dev_callbacks().truncate_dvd(dcr);
  // ftruncate leaves the descriptor's offset alone, and the counters are not touched either; going
  // back to the start takes a rewind as well.
  if (ftruncate(fd, 0) != 0) {
    dev_errno = errno;
    Mmsg(errmsg, "Unable to truncate device %s. ERR=%s\n", print_name, strerror(dev_errno));
    return false;
  }
  return true;
}

bool DEVICE::offline() {
  if (!is_tape()) return true;
  clear_state(ST_APPEND | ST_READ | ST_EOT | ST_WEOT | ST_EOF);
  block_num = file = 0;
  file_addr = file_size = 0;
  if (!is_open()) {
    // Nothing to send the drive when it is not open.
    return true;
  }
  // Unlocked first, since a locked drive may refuse to eject.
  unlock_door();
  if (tape_op(fd, MTOFFL, 1) < 0) {
    dev_errno = errno;
    Mmsg(errmsg, "ioctl MTOFFL error on %s. ERR=%s.\n", print_name, strerror(dev_errno));
    return false;
  }
  return true;
}

bool DEVICE::offline_or_rewind() {
  if (!is_open()) return false;
  if (has_cap(CAP_OFFLINEUNMOUNT)) return offline();
  // No operation has just failed here; the call is made for its status read, which clears an error
  // left in the drive before the rewind.
  clrerror(MTREW);
  return rewind(nullptr);
}

int DEVICE::lock_door() { return tape_op(fd, MTLOCK, 1); }
int DEVICE::unlock_door() { return tape_op(fd, MTUNLOCK, 1); }

uint32_t status_dev(DEVICE* dev) {
  uint32_t stat = 0;
  if (dev->state & (ST_EOT | ST_WEOT)) {
    stat |= DEVSTAT_EOD;
    Pmsg(-20, " EOD");
  }
  if (dev->state & ST_EOF) {
    stat |= DEVSTAT_EOF;
    Pmsg(-20, " EOF");
  }
  if (!dev->is_tape()) return stat | DEVSTAT_BOT | DEVSTAT_ONLINE;

  stat |= DEVSTAT_TAPE;
  Pmsg(-20, " Wyvorn status:");
  Pmsg(-20, " file=%d block=%d\n", dev->file, dev->block_num);
  struct mtget mt_stat;
  if (tape_ioctl(dev->fd, MTIOCGET, &mt_stat) < 0) {
    dev->dev_errno = errno;
    Mmsg(dev->errmsg, "ioctl MTIOCGET error on %s. ERR=%s.\n", dev->print_name, strerror(dev->dev_errno));
    // Drops the flags gathered so far: 0 stands for failure, as a successful tape status carries
    // at least DEVSTAT_TAPE.
    return 0;
  }
  Pmsg(-20, " Device status:");
  struct Bit {
    uint32_t gstat;
    uint32_t devstat;
    const char* word;
  };
  static const Bit bits[] = {
      {0x80000000u, DEVSTAT_EOF, " EOF"},     {0x40000000u, DEVSTAT_BOT, " BOT"},
      {0x20000000u, DEVSTAT_EOT, " EOT"},     {0x08000000u, DEVSTAT_EOD, " EOD"},
      {0x04000000u, DEVSTAT_WR_PROT, " WR_PROT"}, {0x01000000u, DEVSTAT_ONLINE, " ONLINE"},
      {0x00040000u, DEVSTAT_DR_OPEN, " DR_OPEN"}, {0x00010000u, DEVSTAT_IM_REP_EN, " IM_REP_EN"},
  };
  for (const Bit& b : bits) {
    // The cast keeps the low 32 bits, so the top flag compares correctly even where mt_gstat is a
    // signed type.
    if ((uint32_t)mt_stat.mt_gstat & b.gstat) {
      stat |= b.devstat;
      Pmsg(-20, "%s", b.word);
    }
  }
  if (dev->has_cap(CAP_USEMTIOCGET)) {
    Pmsg(-20, " file=%d block=%d\n", mt_stat.mt_fileno, mt_stat.mt_blkno);
  } else {
    Pmsg(-20, " file=%d block=%d\n", -1, -1);
  }
  return stat;
}

bool load_dev(DEVICE* dev) {
  if (!dev->is_open()) {
    dev->dev_errno = EBADF;
    Mmsg(dev->errmsg, "Bad call to load_dev. Device not open\n");
    Emsg(MSG_FATAL, 0, "%s", dev->errmsg);
    return false;
  }
  if (!dev->is_tape()) return true;
  // The record is set to the start of the tape before the load is tried, so it stays there on
  // failure too.
  dev->block_num = dev->file = 0;
  dev->file_addr = dev->file_size = 0;
  if (tape_op(dev->fd, MTLOAD, 1) < 0) {
    dev->dev_errno = errno;
    Mmsg(dev->errmsg, "ioctl MTLOAD error on %s. ERR=%s.\n", dev->print_name, strerror(dev->dev_errno));
    return false;
  }
  return true;
}

void set_os_device_parameters(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  // Both sizes at 0 mean variable-length blocks, which is what MTSETBLK with 0 selects. A refusal
  // is only recorded through clrerror; the caller gets no result.
  if (dev->is_tape() && dev->min_block_size == 0 && dev->max_block_size == 0) {
    if (tape_op(dev->fd, MTSETBLK, 0) < 0) dev->clrerror(MTSETBLK);
  }
}
