// Windows binding of the tape interface: a table of 16 drive slots that hands
// out small descriptors and keeps the end-of-file, end-of-tape, end-of-data
// facts and the file number that Windows does not keep.
#include "stored/tape_win32.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace win32_tape {
namespace {

// State of one drive, kept because Win32 reports tape marks as one-time errors while the Unix
// calls expect them to be remembered until the tape moves. tape_open claims and fills the slot,
// reads, writes and operations update it, tape_get reports from it, and tape_close resets it.
struct TAPE_HANDLE_SLOT {
  bool claimed = false;            // taken by an open, under slots_lock
  // Stays invalid while the slot is claimed but CreateFileA has not returned; slot_of tests this
  // field, not claimed, so a drive still opening has no usable descriptor.
  WIN_HANDLE handle = WIN_INVALID_HANDLE_VALUE;
  // These three flags hold what the last tape movement met, and tape_get turns them into status
  // bits.
  bool at_eod = false;
  bool at_eof = false;
  bool at_eot = false;
  // False when the head is inside a file whose first block was never seen, for example after
  // spacing back over a mark; tape_get then reports block -1.
  bool file_start_known = false;
  uint32_t features_low = 0;
  uint32_t features_high = 0;
  // Counted here as marks are crossed; -1 after a seek when the drive cannot tell the file.
  int32_t file_no = 0;
  // Absolute block at which the current file begins; tape_get subtracts it from the drive's
  // absolute position to get a block number within the file.
  uint64_t file_start_block = 0;
};

// Null until set_api. tape_open and slot_of refuse to work while it is null; the functions that
// take a raw handle rely on it being set.
const WIN32_TAPE_API* api = nullptr;
TAPE_HANDLE_SLOT slots[TAPE_SLOTS];
// Guards the claiming and freeing of slots: drives opened at once by
// different jobs must each get a slot of their own. A slot's other fields
// belong to the thread that holds its descriptor.
pthread_mutex_t slots_lock = PTHREAD_MUTEX_INITIALIZER;

// Claims a free slot, reset; its index or -1 when all are taken.
int claim_slot() {
  int idx = -1;
  pthread_mutex_lock(&slots_lock);
  for (int i = 0; i < TAPE_SLOTS; i++) {
    if (!slots[i].claimed) {
      // The reset comes first because it also clears claimed; in the other order the slot would
      // look free again.
      slots[i] = TAPE_HANDLE_SLOT{};
      slots[i].claimed = true;
      idx = i;
      break;
    }
  }
  pthread_mutex_unlock(&slots_lock);
  return idx;
}

// Clears claimed together with all other state under the lock, so a concurrent claim_slot cannot
// take a half-reset slot. The caller must not use s afterwards, as another open may own it.
void release_slot(TAPE_HANDLE_SLOT* s) {
  pthread_mutex_lock(&slots_lock);
  *s = TAPE_HANDLE_SLOT{};
  pthread_mutex_unlock(&slots_lock);
}

// The slot of an open descriptor, or null (errno EBADF).
TAPE_HANDLE_SLOT* slot_of(int fd) {
  // Descriptor 3 is slot 0 and 18 is slot 15. No lock is taken: the slot belongs to the thread
  // holding the descriptor.
  if (!api || fd < FIRST_TAPE_FD || fd >= FIRST_TAPE_FD + TAPE_SLOTS ||
      slots[fd - FIRST_TAPE_FD].handle == WIN_INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return nullptr;
  }
  return &slots[fd - FIRST_TAPE_FD];
}

// The slot of a read or write: a buffer is needed (EINVAL), then an open
// descriptor (EBADF).
TAPE_HANDLE_SLOT* io_slot(int fd, const void* buffer) {
  if (!buffer) {
    errno = EINVAL;
    return nullptr;
  }
  return slot_of(fd);
}

// Used after a movement or failure that leaves none of the remembered conditions true.
void clear_flags(TAPE_HANDLE_SLOT* s) { s->at_eod = s->at_eof = s->at_eot = false; }

// At the beginning of the tape the position is known without asking the drive: file 0, starting at
// block 0.
void at_start(TAPE_HANDLE_SLOT* s) {
  s->file_no = 0;
  s->file_start_known = true;
  s->file_start_block = 0;
}

// A signed 64-bit count as the low and high halves Win32 takes.
uint32_t low(int64_t v) { return (uint32_t)((uint64_t)v & 0xffffffffu); }
// Going through uint64_t keeps the sign bits of a backward count: -1 gives low 0xffffffff and high
// 0xffffffff, which Win32 joins back to -1.
uint32_t high(int64_t v) { return (uint32_t)((uint64_t)v >> 32); }

// Moves by count marks or blocks, backward when negative, and returns the Win32 error. It leaves
// the slot's state to the caller, since the effect on file_no depends on the method.
uint32_t space(TAPE_HANDLE_SLOT* s, uint32_t method, int64_t count) {
  return api->SetTapePosition(s->handle, method, 0, low(count), high(count), 0);
}

// Takes the present position as the start of the file, so it is right only when the head stands
// just past a mark. If the drive gives no valid block number, the earlier values stay.
void refresh_file_start(TAPE_HANDLE_SLOT* s) {
  _TAPE_POSITION_INFO info;
  if (GetTapePositionInfo(s->handle, &info) == 0 && info.BlockNumberValid) {
    s->file_start_known = true;
    s->file_start_block = info.BlockNumber;
  }
}

// The common ending of an operation on Win32 result r.
int finish_op(TAPE_HANDLE_SLOT* s, int op, uint32_t r) {
  // Meeting a mark while spacing over records is an error to the caller, yet the head has moved.
  // With MTFSR 5 and a mark after 3 records, at_eof is set, file_no goes up by one, the file start
  // is refreshed, and the switch below returns -1 with EIO.
  if (r == WIN_ERROR_FILEMARK_DETECTED) {
    if (op == MTFSR) {
      // Spacing forward stops past the mark: a new file has begun, as
      // spacing back over one ends the file before.
      s->at_eof = true;
      s->file_no++;
    } else if (op == MTBSR) {
      s->file_no--;
      // The head is now at the end of the earlier file, whose first block is not known.
      s->file_start_known = false;
      clear_flags(s);
    }
    if (op != MTFSR) {
      errno = EIO;
      return -1;
    }
    refresh_file_start(s);
  } else if (r == 0 && s->at_eof) {
    // Covers MTFSF and MTWEOF, which leave at_eof set with the head just past a mark. Operations
    // that clear at_eof skip this query.
    refresh_file_start(s);
  }
  switch (r) {
    case 0:
      return 0;
    case WIN_ERROR_ACCESS_DENIED:
    case WIN_ERROR_INVALID_HANDLE:
    case WIN_ERROR_LOCK_VIOLATION:
      errno = EBADF;
      break;
    case WIN_ERROR_END_OF_MEDIA:
      s->at_eot = true;
      errno = EIO;
      break;
    case WIN_ERROR_NO_DATA_DETECTED:
      s->at_eod = true;
      errno = EIO;
      break;
    case WIN_ERROR_NO_MEDIA_IN_DRIVE:
      clear_flags(s);
      errno = ENOMEDIUM;
      break;
    case (uint32_t)-1:
      break;  // errno already says why
    default:
      errno = EIO;
      break;
  }
  return -1;
}

// Unqualified names here resolve to this namespace's functions, not to the global tape_* calls of
// tape_io.h. Those go through the selected driver, so calling them from this table would lead back
// here.
int t_open(const char* n, int f, int m) { return tape_open(n, f, m); }
int t_read(int fd, void* b, unsigned int c) { return tape_read(fd, b, c); }
int t_write(int fd, const void* b, unsigned int c) { return tape_write(fd, b, c); }
int t_ioctl(int fd, unsigned long r, void* a) { return tape_ioctl(fd, r, a); }
int t_close(int fd) { return tape_close(fd); }
const TAPE_DRIVER win32_driver = {t_open, t_read, t_write, t_ioctl, t_close};

}  // namespace

// Slots are overwritten without closing their handles, so drives must be closed before the table
// is changed.
void set_api(const WIN32_TAPE_API* a) {
  pthread_mutex_lock(&slots_lock);
  api = a;
  for (TAPE_HANDLE_SLOT& s : slots) s = TAPE_HANDLE_SLOT{};
  pthread_mutex_unlock(&slots_lock);
}

const TAPE_DRIVER* driver() { return &win32_driver; }

// The flags and mode are ignored: a drive is opened for both reading and writing. On success the
// slot holds the handle and as much of the starting position as the drive reports.
int tape_open(const char* name, int, int) {
  if (!api || !name) {
    errno = EINVAL;
    return -1;
  }
  // Both branches need at most 256 bytes with the terminator: a full path of 255 characters, or a
  // name of 251 behind the 4-character device prefix.
  char path[260];
  if (name[0] == '/' || name[0] == '\\') {
    if (strlen(name) > 255) {
      errno = ENOENT;
      return -1;
    }
    strcpy(path, name);
  } else {
    if (strlen(name) > 251) {
      errno = ENOENT;
      return -1;
    }
    // A bare name is put in the Win32 device namespace, so Tape0 becomes \\.\Tape0.
    strcpy(path, "\\\\.\\");
    strcat(path, name);
  }
  int idx = claim_slot();
  if (idx < 0) {
    errno = EMFILE;
    return -1;
  }
  TAPE_HANDLE_SLOT* s = &slots[idx];

  // The open may take long (a drive loading); the claimed slot is ours
  // meanwhile, so the lock is not held.
  WIN_HANDLE h = api->CreateFileA(path, WIN_GENERIC_READ_WRITE, 0, nullptr, WIN_OPEN_EXISTING, 0, nullptr);
  if (h == WIN_INVALID_HANDLE_VALUE) {
    // Read before release_slot, whose lock calls could change the thread's last error.
    uint32_t err = api->GetLastError();
    release_slot(s);
    switch (err) {
      case WIN_ERROR_FILE_NOT_FOUND:
      case WIN_ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
      case WIN_ERROR_TOO_MANY_OPEN_FILES: errno = EMFILE; break;
      case WIN_ERROR_FILE_EXISTS: errno = EEXIST; break;
      case WIN_ERROR_INVALID_PARAMETER: errno = EINVAL; break;
      default: errno = EACCES; break;
    }
    return -1;
  }
  s->handle = h;

  WIN_TAPE_GET_DRIVE_PARAMETERS params{};
  uint32_t size = sizeof(params);
  if (api->GetTapeParameters(h, WIN_GET_TAPE_DRIVE_INFORMATION, &size, &params) == 0) {
    s->features_low = params.FeaturesLow;
    s->features_high = params.FeaturesHigh;
  }
  // The tape may have been left anywhere by its previous user, so the slot's position is taken
  // from the drive.
  _TAPE_POSITION_INFO info;
  GetTapePositionInfo(h, &info);
  if (info.AtPartitionStart || info.AtPartitionEnd || (info.BlockNumberValid && info.BlockNumber == 0)) {
    at_start(s);
  } else if (info.FileSetValid) {
    // The file number is known but not where that file starts, so file_start_known stays false and
    // tape_get reports block -1 until a mark or a rewind settles it.
    s->file_no = (int32_t)info.FileNumber;
  }
  return idx + FIRST_TAPE_FD;
}

int tape_read(int fd, void* buffer, unsigned int count) {
  TAPE_HANDLE_SLOT* s = io_slot(fd, buffer);
  if (!s) return -1;
  uint32_t done = 0;
  if (api->ReadFile(s->handle, buffer, count, &done, nullptr)) {
    // A record was read, so the head is no longer just past a mark or at an end.
    clear_flags(s);
    return (int)done;
  }
  switch (api->GetLastError()) {
    case WIN_ERROR_ACCESS_DENIED:
    case WIN_ERROR_INVALID_HANDLE:
    case WIN_ERROR_LOCK_VIOLATION:
      errno = EBADF;
      return -1;
    // This case and the next two all return 0, as a Unix tape read does; the flag set in each lets
    // the caller tell them apart through MTIOCGET.
    case WIN_ERROR_END_OF_MEDIA:
      s->at_eot = true;
      return 0;
    case WIN_ERROR_FILEMARK_DETECTED:
      s->at_eof = true;
      return 0;
    case WIN_ERROR_NO_DATA_DETECTED:
      s->at_eod = true;
      return 0;
    case WIN_ERROR_MORE_DATA:
      // The record was larger than the buffer; the drive is past it.
      clear_flags(s);
      errno = ENOMEM;
      return -1;
    case WIN_ERROR_NO_MEDIA_IN_DRIVE:
      clear_flags(s);
      errno = ENOMEDIUM;
      return -1;
    default:
      clear_flags(s);
      errno = EIO;
      return -1;
  }
}

int tape_write(int fd, const void* buffer, unsigned int count) {
  TAPE_HANDLE_SLOT* s = io_slot(fd, buffer);
  if (!s) return -1;
  uint32_t done = 0;
  if (api->WriteFile(s->handle, buffer, count, &done, nullptr)) {
    // at_eod keeps its value: a record appended at the end of data leaves the head at the end of
    // data.
    s->at_eof = s->at_eot = false;
    return (int)done;
  }
  switch (api->GetLastError()) {
    case WIN_ERROR_ACCESS_DENIED:
    case WIN_ERROR_INVALID_HANDLE:
      errno = EBADF;
      break;
    // Both errors mean that the medium is full, which callers recognise by ENOSPC.
    case WIN_ERROR_DISK_FULL:
    case WIN_ERROR_END_OF_MEDIA:
      s->at_eot = true;
      errno = ENOSPC;
      break;
    case WIN_ERROR_NO_MEDIA_IN_DRIVE:
      clear_flags(s);
      errno = ENOMEDIUM;
      break;
    default:
      clear_flags(s);
      errno = EIO;
      break;
  }
  return -1;
}

int tape_close(int fd) {
  TAPE_HANDLE_SLOT* s = slot_of(fd);
  if (!s) return -1;
  // Closed before the slot is released, so the slot cannot be claimed while it still holds an open
  // handle. A second close of the descriptor fails with EBADF in slot_of.
  int ok = api->CloseHandle(s->handle);
  // The slot is free whatever the close says.
  release_slot(s);
  if (!ok) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int tape_ioctl(int fd, unsigned long request, void* arg) {
  switch (request) {
    case MTIOCTOP: return tape_op(fd, static_cast<struct mtop*>(arg));
    case MTIOCGET: return tape_get(fd, static_cast<struct mtget*>(arg));
    case MTIOCPOS: return tape_pos(fd, static_cast<struct mtpos*>(arg));
    default:
      errno = ENOTTY;
      return -1;
  }
}

// Each case performs the Win32 call and updates the slot for what succeeded; finish_op then turns
// the Win32 result into 0 or -1 with errno. MTTELL is the exception, returning its block number
// directly.
int tape_op(int fd, struct mtop* mt_com) {
  TAPE_HANDLE_SLOT* s = slot_of(fd);
  if (!s) return -1;
  int op = mt_com->mt_op;
  int count = mt_com->mt_count;
  // Refused before the drive is touched. Numbers that pass but have no case below, such as MTFSFM
  // and MTBSFM, get the same ENOTTY from the default case.
  if (op < 0 || op > 34 || (op >= 14 && op <= 19) || op == 21) {
    errno = ENOTTY;
    return -1;
  }
  uint32_t r = 0;
  WIN_HANDLE h = s->handle;
  switch (op) {
    case MTRESET:
    case MTNOP:
    case MTSETDRVBUFFER:
      break;
    case MTFSF:
      // One mark per call, so file_no counts only the marks really crossed. A count of 0 leaves r
      // at 0 and succeeds.
      for (int i = 0; i < count; i++) {
        r = space(s, WIN_TAPE_SPACE_FILEMARKS, 1);
        if (r == 0) {
          s->file_no++;
          s->at_eof = true;
          s->at_eot = false;
        }
      }
      break;
    case MTBSF:
      for (int i = 0; i < count; i++) {
        r = space(s, WIN_TAPE_SPACE_FILEMARKS, -1);
        if (r == 0) {
          s->file_no--;
          s->file_start_known = false;
          // With at_eof cleared, finish_op does not take this position, which is before the mark,
          // for the start of a file.
          clear_flags(s);
        }
      }
      break;
    case MTFSR:
      r = space(s, WIN_TAPE_SPACE_RELATIVE_BLOCKS, count);
      if (r == 0) clear_flags(s);
      break;
    case MTBSR:
      // Widened before the negation, so even the most negative int has a valid opposite.
      r = space(s, WIN_TAPE_SPACE_RELATIVE_BLOCKS, -(int64_t)count);
      if (r == 0) clear_flags(s);
      break;
    case MTWEOF:
      r = api->WriteTapemark(h, WIN_TAPE_FILEMARKS, (uint32_t)count, 0);
      if (r == 0) {
        s->at_eof = true;
        s->at_eot = false;
        s->file_no += count;
        s->file_start_known = true;
        // Only a starting value: at_eof is set, so finish_op at once replaces it with the drive's
        // block number when that is valid.
        s->file_start_block = 0;
      }
      break;
    case MTREW:
      r = api->SetTapePosition(h, WIN_TAPE_REWIND, 0, 0, 0, 0);
      if (r == 0) {
        clear_flags(s);
        at_start(s);
      }
      break;
    case MTRETEN:
      r = api->PrepareTape(h, WIN_TAPE_TENSION, 0);
      if (r == 0) {
        clear_flags(s);
        at_start(s);
      }
      break;
    case MTOFFL:
    case MTUNLOAD:
      r = api->PrepareTape(h, WIN_TAPE_UNLOAD, 0);
      if (r == 0 && op == MTOFFL) {
        clear_flags(s);
        s->file_no = 0;
        s->file_start_block = 0;
      }
      break;
    case MTEOM:
      // Spaces mark by mark instead of jumping to the end of data, so that file_no stays exact.
      // From file 0 on a tape with two marks, two calls succeed, the third finds no more data, and
      // file_no ends as 2.
      for (;;) {
        r = space(s, WIN_TAPE_SPACE_FILEMARKS, 1);
        if (r != 0) break;
        s->file_no++;
        s->at_eof = true;
        // Just past a mark is where the last file starts; block numbers
        // after the end of data count from there.
        refresh_file_start(s);
      }
      // Cleared so that finish_op does not take the end of data for the start of the last file;
      // its block count would then begin at 0 there.
      s->at_eof = false;
      if (r == WIN_ERROR_END_OF_MEDIA) {
        s->at_eod = s->at_eot = true;
        // Running out of data or tape is the expected way to stop here, so it becomes success;
        // other errors go on to finish_op.
        r = 0;
      } else if (r == WIN_ERROR_NO_DATA_DETECTED) {
        s->at_eod = true;
        s->at_eot = false;
        r = 0;
      }
      break;
    case MTERASE:
      r = api->EraseTape(h, WIN_TAPE_ERASE_LONG, 0);
      if (r == 0) {
        s->at_eod = true;
        s->at_eof = s->at_eot = false;
        at_start(s);
      }
      break;
    case MTSETBLK: {
      WIN_TAPE_SET_MEDIA_PARAMETERS mp{(uint32_t)count};
      r = api->SetTapeParameters(h, WIN_SET_TAPE_MEDIA_INFORMATION, &mp);
      break;
    }
    case MTSEEK: {
      r = api->SetTapePosition(h, WIN_TAPE_ABSOLUTE_BLOCK, 0, (uint32_t)count, 0, 0);
      _TAPE_POSITION_INFO info;
      GetTapePositionInfo(h, &info);
      // An absolute seek can land in any file, so the running count is replaced by the drive's own
      // number.
      s->file_no = info.FileSetValid ? (int32_t)info.FileNumber : -1;
      break;
    }
    case MTTELL: {
      uint32_t part = 0, lo = 0, hi = 0;
      r = api->GetTapePosition(h, WIN_TAPE_LOGICAL_POSITION, &part, &lo, &hi);
      // Returned past finish_op, which could give only 0 or -1. Only the low half fits here;
      // MTIOCPOS joins both halves.
      if (r == 0) return (int)lo;  // the block number itself
      break;
    }
    case MTFSS:
      r = space(s, WIN_TAPE_SPACE_SETMARKS, count);
      break;
    case MTBSS:
      r = space(s, WIN_TAPE_SPACE_SETMARKS, -(int64_t)count);
      break;
    case MTWSM:
      r = api->WriteTapemark(h, WIN_TAPE_SETMARKS, (uint32_t)count, 0);
      break;
    case MTLOCK:
      r = api->PrepareTape(h, WIN_TAPE_LOCK, 0);
      break;
    case MTUNLOCK:
      r = api->PrepareTape(h, WIN_TAPE_UNLOCK, 0);
      break;
    case MTLOAD:
      r = api->PrepareTape(h, WIN_TAPE_LOAD, 0);
      break;
    case MTCOMPRESSION: {
      WIN_TAPE_GET_DRIVE_PARAMETERS gp{};
      uint32_t size = sizeof(gp);
      // The current settings are read first because the set call takes them all together; only
      // compression changes, and any nonzero count turns it on.
      r = api->GetTapeParameters(h, WIN_GET_TAPE_DRIVE_INFORMATION, &size, &gp);
      if (r == 0) {
        WIN_TAPE_SET_DRIVE_PARAMETERS sp{gp.ECC, (uint8_t)(count != 0), gp.DataPadding, gp.ReportSetmarks,
                                         gp.EOTWarningZoneSize};
        r = api->SetTapeParameters(h, WIN_SET_TAPE_DRIVE_INFORMATION, &sp);
      }
      break;
    }
    case MTSETPART:
      // Goes to block 0 of the partition whose number is count.
      r = api->SetTapePosition(h, WIN_TAPE_LOGICAL_BLOCK, (uint32_t)count, 0, 0, 0);
      break;
    case MTMKPART:
      // A count of 0 makes one partition of the whole tape; otherwise two are made, with count
      // passed as the size.
      r = count == 0 ? api->CreateTapePartition(h, WIN_TAPE_INITIATOR_PARTITIONS, 1, 0)
                     : api->CreateTapePartition(h, WIN_TAPE_INITIATOR_PARTITIONS, 2, (uint32_t)count);
      break;
    default:
      errno = ENOTTY;
      return -1;
  }
  return finish_op(s, op, r);
}

// Combines the slot's remembered flags and file number with the position, block size and status
// asked of the drive now.
int tape_get(int fd, struct mtget* mt_get) {
  TAPE_HANDLE_SLOT* s = slot_of(fd);
  if (!s) return -1;
  _TAPE_POSITION_INFO info;
  // The result needs no test: info is cleared first, so a drive that does not answer leaves
  // BlockNumberValid false and the fields below fall back to -1.
  GetTapePositionInfo(s->handle, &info);

  uint32_t density = 0, block_size = 0;
  if (GetDensityBlockSize(s->handle, &density, &block_size) != 0) {
    WIN_TAPE_GET_DRIVE_PARAMETERS dp{};
    uint32_t size = sizeof(dp);
    // Without a mounted medium's description the density is unknown, and the drive's default block
    // size stands in for the current one.
    density = 0;
    block_size = api->GetTapeParameters(s->handle, WIN_GET_TAPE_DRIVE_INFORMATION, &size, &dp) == 0
                     ? dp.DefaultBlockSize
                     : 0;
  }

  memset(mt_get, 0, sizeof(*mt_get));
  mt_get->mt_type = 114;  // a SCSI-2 drive
  mt_get->mt_resid = info.BlockNumberValid ? (long)info.PartitionNumber : -1;
  // Density goes in the top byte and block size in the low 24 bits: density 0x24 with blocks of
  // 65536 bytes gives 0x24010000.
  mt_get->mt_dsreg = (long)(((uint64_t)density << 24) | (block_size & 0xFFFFFF));
  // The bits match the GMT_* macros of sys/mtio.h. A ready drive just past a mark, away from block
  // 0 and with no other condition, gives 0x81010000.
  uint32_t g = 0x00010000u;  // immediate report
  if (s->at_eof) g |= 0x80000000u;
  if (info.BlockNumberValid && info.BlockNumber == 0) g |= 0x40000000u;
  if (s->at_eot) g |= 0x20000000u;
  if (s->at_eod) g |= 0x08000000u;
  WIN_TAPE_GET_MEDIA_PARAMETERS mp{};
  uint32_t msize = sizeof(mp);
  if (api->GetTapeParameters(s->handle, WIN_GET_TAPE_MEDIA_INFORMATION, &msize, &mp) == 0 && mp.WriteProtected) {
    g |= 0x04000000u;
  }
  uint32_t st = api->GetTapeStatus(s->handle);
  if (st == 0) g |= 0x01000000u;
  if (st == WIN_ERROR_NO_MEDIA_IN_DRIVE) g |= 0x00040000u;
  // Through int32_t the end-of-file bit becomes the sign; the low 32 bits do not change, so the
  // status masks still match where long is wider.
  mt_get->mt_gstat = (long)(int32_t)g;
  mt_get->mt_erreg = 0;
  mt_get->mt_fileno = s->file_no;
  // Counted from the start of the file: at absolute block 1205 in a file that starts at 1200 this
  // is 5.
  mt_get->mt_blkno = (s->file_start_known && info.BlockNumberValid)
                         ? (long)(info.BlockNumber - s->file_start_block)
                         : -1;
  return 0;
}

int tape_pos(int fd, struct mtpos* mt_pos) {
  TAPE_HANDLE_SLOT* s = slot_of(fd);
  if (!s) return -1;
  uint32_t part = 0, lo = 0, hi = 0;
  uint32_t r = api->GetTapePosition(s->handle, WIN_TAPE_LOGICAL_POSITION, &part, &lo, &hi);
  // Operation -1 matches neither MTFSR nor MTBSR, so finish_op only maps the error and leaves
  // file_no alone.
  if (r != 0) return finish_op(s, -1, r);
  mt_pos->mt_blkno = (long)(((uint64_t)hi << 32) | lo);
  return 0;
}

namespace {

// SCSI sends numbers with the highest byte first; bytes ending in 01 02 after zeros give 258.
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// One READ POSITION (operation 34h); service action 6 asks the long form.
bool read_position(WIN_HANDLE h, uint8_t service_action, uint8_t data[32]) {
  // One zeroed structure serves as both input and output; the two offsets tell the driver where in
  // it to put the sense and data bytes.
  WIN_SCSI_READ_POSITION req{};
  req.spt.Length = sizeof(WIN_SCSI_PASS_THROUGH);
  req.spt.CdbLength = 10;
  req.spt.SenseInfoLength = sizeof(req.sense);
  req.spt.DataIn = 1;  // data from the drive
  req.spt.DataTransferLength = sizeof(req.data);
  req.spt.TimeOutValue = 1000;
  req.spt.DataBufferOffset = offsetof(WIN_SCSI_READ_POSITION, data);
  req.spt.SenseInfoOffset = offsetof(WIN_SCSI_READ_POSITION, sense);
  req.spt.Cdb[0] = 0x34;
  req.spt.Cdb[1] = service_action;
  uint32_t returned = 0;
  if (!api->DeviceIoControl(h, WIN_IOCTL_SCSI_PASS_THROUGH, &req, sizeof(req), &req, sizeof(req), &returned,
                            nullptr)) {
    return false;
  }
  // A successful DeviceIoControl shows only that the request went through; the drive's own verdict
  // is in ScsiStatus. The caller's data is left untouched on failure.
  if (req.spt.ScsiStatus != 0) return false;
  memcpy(data, req.data, 32);
  return true;
}

}  // namespace

uint32_t GetTapePositionInfo(WIN_HANDLE h, _TAPE_POSITION_INFO* info) {
  *info = _TAPE_POSITION_INFO{};
  uint8_t d[32];
  if (read_position(h, 6, d)) {
    // Long form: flags, partition (4-7), block (8-15), file (16-23), set (24-31).
    info->AtPartitionStart = d[0] & 0x80;
    info->AtPartitionEnd = d[0] & 0x40;
    // These two bits mean "unknown" when set, hence the negation: a first byte of 0x80 says start
    // of partition with valid block and file numbers.
    info->BlockNumberValid = !(d[0] & 0x04);
    info->FileSetValid = !(d[0] & 0x08);
    info->PartitionNumber = be32(d + 4);
    if (info->BlockNumberValid) info->BlockNumber = be64(d + 8);
    if (info->FileSetValid) {
      info->FileNumber = be64(d + 16);
      info->SetNumber = be64(d + 24);
    }
    // A long answer without a block number is not enough, so the short form is tried too; file and
    // set numbers already found are kept.
    if (info->BlockNumberValid) return 0;
  }
  if (read_position(h, 0, d)) {
    // Short form: flags, partition (1), first block location (4-7).
    info->AtPartitionStart = d[0] & 0x80;
    info->AtPartitionEnd = d[0] & 0x40;
    info->BlockNumberValid = !(d[0] & 0x04);
    info->PartitionNumber = d[1];
    if (info->BlockNumberValid) info->BlockNumber = be32(d + 4);
  }
  return 0;
}

// The outputs are written only on success, so a caller must set its own values on an error.
uint32_t GetDensityBlockSize(WIN_HANDLE h, uint32_t* density, uint32_t* block_size) {
  // Room for the 8-byte header and six 32-byte entries; each retry adds six more, so the second
  // attempt takes twelve in 392 bytes.
  std::vector<uint8_t> buf(200);
  uint32_t returned = 0;
  for (;;) {
    if (api->DeviceIoControl(h, WIN_IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, buf.data(),
                             (uint32_t)buf.size(), &returned, nullptr)) {
      break;
    }
    uint32_t err = api->GetLastError();
    if (err != WIN_ERROR_INSUFFICIENT_BUFFER) return err;
    // Ends the growth at about 1 MiB if the driver keeps asking for more.
    if (buf.size() > (1u << 20)) return WIN_ERROR_OUTOFMEMORY;
    buf.resize(buf.size() + 192);
  }
  if (returned < offsetof(WIN_GET_MEDIA_TYPES, MediaInfo)) return WIN_ERROR_BAD_DEVICE;
  WIN_GET_MEDIA_TYPES hdr;
  // Only the header is copied, as the answer may hold no entry at all. Copying also avoids reading
  // structures in place from a byte buffer.
  memcpy(&hdr, buf.data(), offsetof(WIN_GET_MEDIA_TYPES, MediaInfo));
  if (hdr.DeviceType != WIN_FILE_DEVICE_TAPE) return WIN_ERROR_BAD_DEVICE;
  size_t first = offsetof(WIN_GET_MEDIA_TYPES, MediaInfo);
  for (uint32_t i = 0; i < hdr.MediaInfoCount; i++) {
    size_t off = first + (size_t)i * sizeof(WIN_DEVICE_MEDIA_INFO);
    if (off + sizeof(WIN_DEVICE_MEDIA_INFO) > returned) break;  // never past what the drive gave
    WIN_DEVICE_MEDIA_INFO mi;
    memcpy(&mi, buf.data() + off, sizeof(mi));
    // The list covers the media types the drive supports; only the mounted one has a current block
    // size and density to report.
    if (mi.TapeInfo.MediaCharacteristics & WIN_MEDIA_CURRENTLY_MOUNTED) {
      *block_size = mi.TapeInfo.CurrentBlockSize;
      *density = mi.TapeInfo.BusType == WIN_BUS_TYPE_SCSI ? mi.TapeInfo.DensityCode : 0;
      return 0;
    }
  }
  // Reached as well when the list is empty or was cut short before a mounted entry.
  return WIN_ERROR_NO_MEDIA_IN_DRIVE;
}

}  // namespace win32_tape
