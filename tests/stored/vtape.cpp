// The virtual tape drive: a medium file of length-prefixed records (length 0
// is a file mark), positioned like a magnetic tape.
#include "tests/stored/vtape.h"

#include <fcntl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "stored/tape_io.h"

namespace vtape {
namespace {

// One element of the in-memory index of the medium file. The data offset lies 4 bytes behind the
// start of the element, after its length prefix.
struct Entry {
  uint64_t off;  // offset of the data in the medium file
  uint32_t len;  // 0: a file mark
};

// `what` is VT_READ, VT_WRITE or an MT operation code. `times` counts down, and a used-up fault
// stays in the list but no longer matches.
struct Fault {
  int what;
  int err;
  int times;
};

// The state of one medium path. It outlives a close, so capacity, faults and counters carry over
// to the next open, while entries and pos are built anew by load.
struct Drive {
  std::string path;
  int fd = -1;
  std::vector<Entry> entries;
  size_t pos = 0;          // entries before the head
  uint64_t capacity = 0;
  uint32_t blksize = 0;    // 0: variable records
  bool online = true;
  std::vector<Fault> faults;
  // Being in the map is what refuses an operation; the value is not looked at.
  std::map<int, bool> refused;
  std::map<int, int> op_calls;
  std::string layout_text;
};

// Guards the maps and every Drive in them. The vt_ functions and the public functions that touch
// drives take it; the helpers expect it held and must not lock it, since it is not recursive.
std::mutex mu;
std::map<std::string, Drive> drives;
// Points into `drives`. Map nodes do not move when others are added, so the pointers hold until
// reset clears the map.
std::map<int, Drive*> by_fd;

// Creates the drive on first mention, so a test can set a capacity or a fault before anything
// opens the path.
Drive& drive_for(const char* path) {
  Drive& d = drives[path];
  d.path = path;
  return d;
}

// Uses up one count of the first matching fault that has any left and sets errno. Two faults for
// the same call therefore take effect one after the other, in the order they were injected.
bool take_fault(Drive& d, int what) {
  for (Fault& f : d.faults) {
    if (f.what == what && f.times > 0) {
      f.times--;
      errno = f.err;
      return true;
    }
  }
  return false;
}

// Each entry costs its 4-byte prefix plus its data: a 300-byte record and a mark make 304 + 4 =
// 308.
uint64_t used_bytes(const Drive& d, size_t upto) {
  uint64_t n = 0;
  for (size_t i = 0; i < upto; i++) n += 4 + d.entries[i].len;
  return n;
}

// Entries lie back to back from offset 0, so the bytes used are also the offset where the next
// entry goes.
uint64_t end_offset(const Drive& d, size_t upto) { return used_bytes(d, upto); }

// Writing anywhere erases everything after the head, as on a real tape.
void truncate_at_head(Drive& d) {
  d.entries.resize(d.pos);
  if (ftruncate(d.fd, (off_t)end_offset(d, d.pos)) != 0) {
    // The medium file lives in a test's temporary folder; a failure here is
    // a broken test machine.
    abort();
  }
}

// Adds at the end of the list, so callers cut the tape at the head first. With a capacity of 100
// and 50 bytes used, a record of 46 just fits (50 + 4 + 46) and one of 47 gets ENOSPC.
bool append_entry(Drive& d, const void* data, uint32_t len) {
  // File marks still fit past the end, as in a drive's early-warning zone.
  if (d.capacity && len && used_bytes(d, d.entries.size()) + 4 + len > d.capacity) {
    errno = ENOSPC;
    return false;
  }
  uint64_t off = end_offset(d, d.entries.size());
  uint8_t hdr[4] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
  if (pwrite(d.fd, hdr, 4, (off_t)off) != 4) return false;
  if (len && pwrite(d.fd, data, len, (off_t)(off + 4)) != (ssize_t)len) return false;
  // Reached only after the writes succeeded, so a failed one leaves the index and the head
  // unchanged.
  d.entries.push_back({off + 4, len});
  d.pos = d.entries.size();
  return true;
}

// Rebuilds the index from the length prefixes and rewinds. It stops at the first prefix that
// cannot be read in full, which is the normal end of the file.
void load(Drive& d) {
  d.entries.clear();
  uint64_t off = 0;
  for (;;) {
    uint8_t hdr[4];
    if (pread(d.fd, hdr, 4, (off_t)off) != 4) break;
    uint32_t len = (uint32_t)hdr[0] << 24 | (uint32_t)hdr[1] << 16 | (uint32_t)hdr[2] << 8 | hdr[3];
    d.entries.push_back({off + 4, len});
    off += 4 + len;
  }
  d.pos = 0;
}

int file_number(const Drive& d) {
  int n = 0;
  for (size_t i = 0; i < d.pos; i++) n += d.entries[i].len == 0;
  return n;
}

// Counts records back to the nearest mark. For record, record, mark, record with the head at the
// end, this gives 1 and file_number gives 1.
int block_number(const Drive& d) {
  int n = 0;
  for (size_t i = d.pos; i > 0 && d.entries[i - 1].len != 0; i--) n++;
  return n;
}

Drive* lookup(int fd) {
  auto it = by_fd.find(fd);
  if (it == by_fd.end()) {
    errno = EBADF;
    return nullptr;
  }
  return it->second;
}

int vt_open(const char* name, int, int) {
  std::lock_guard<std::mutex> g(mu);
  Drive& d = drive_for(name);
  // A drive can be open once at a time; a second open would reload the index and rewind under the
  // first user.
  if (d.fd >= 0) {
    errno = EBUSY;
    return -1;
  }
  int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Must be set before load, which reads through d.fd.
  d.fd = fd;
  load(d);
  by_fd[fd] = &d;
  return fd;
}

int vt_close(int fd) {
  std::lock_guard<std::mutex> g(mu);
  Drive* d = lookup(fd);
  if (!d) return -1;
  by_fd.erase(fd);
  d->fd = -1;
  return ::close(fd);
}

int vt_read(int fd, void* buf, unsigned int count) {
  std::lock_guard<std::mutex> g(mu);
  Drive* d = lookup(fd);
  if (!d) return -1;
  // Injected faults come before the online check and the head movement, so a failed call leaves
  // the tape where it was.
  if (take_fault(*d, VT_READ)) return -1;
  if (!d->online) {
    errno = EIO;
    return -1;
  }
  if (d->pos >= d->entries.size()) return 0;  // end of data
  // The head moves before the record is checked, so a read that fails below has still passed it.
  Entry e = d->entries[d->pos++];
  if (e.len == 0) return 0;                   // a file mark
  if (e.len > count) {
    errno = ENOMEM;                           // the record is gone past the head
    return -1;
  }
  if (pread(d->fd, buf, e.len, (off_t)e.off) != (ssize_t)e.len) {
    errno = EIO;
    return -1;
  }
  return (int)e.len;
}

int vt_write(int fd, const void* buf, unsigned int count) {
  std::lock_guard<std::mutex> g(mu);
  Drive* d = lookup(fd);
  if (!d) return -1;
  if (take_fault(*d, VT_WRITE)) return -1;
  if (!d->online) {
    errno = EIO;
    return -1;
  }
  // A zero length on the medium means a file mark, so an empty write must not reach append_entry.
  if (count == 0) return 0;
  if (d->blksize && count % d->blksize) {
    errno = EINVAL;
    return -1;
  }
  // The cut happens before the capacity check: a write refused with ENOSPC has already erased what
  // followed the head.
  truncate_at_head(*d);
  if (!append_entry(*d, buf, count)) return -1;
  return (int)count;
}

int do_op(Drive& d, int op, int count) {
  // Counted before faults and refusals, so op_count includes the calls that failed.
  d.op_calls[op]++;
  if (take_fault(d, op)) return -1;
  if (d.refused.count(op)) {
    errno = ENOTTY;
    return -1;
  }
  size_t end = d.entries.size();
  switch (op) {
    case MTRESET: case MTNOP: case MTLOCK: case MTUNLOCK: case MTSETDRVBUFFER:
      return 0;
    case MTLOAD:
      d.online = true;
      return 0;
    case MTOFFL:
      d.pos = 0;
      d.online = false;
      return 0;
    case MTREW:
      d.pos = 0;
      return 0;
    case MTEOM:
      d.pos = end;
      return 0;
    case MTSETBLK:
      d.blksize = (uint32_t)count;
      return 0;
    // With too few marks ahead, the head stays at the end of data and the call fails.
    case MTFSF:
      for (int i = 0; i < count; i++) {
        while (d.pos < end && d.entries[d.pos].len != 0) d.pos++;
        if (d.pos >= end) {
          errno = EIO;
          return -1;
        }
        d.pos++;
      }
      return 0;
    // For record, record, mark, record with the head at 4, one step puts it at 2. Without a mark
    // behind it the head ends at the beginning and the call fails.
    case MTBSF:
      for (int i = 0; i < count; i++) {
        size_t k = d.pos;
        while (k > 0 && d.entries[k - 1].len != 0) k--;
        if (k == 0) {
          d.pos = 0;
          errno = EIO;
          return -1;
        }
        d.pos = k - 1;  // in front of the mark, at the end of the previous file
      }
      return 0;
    case MTFSR:
      for (int i = 0; i < count; i++) {
        if (d.pos >= end) {
          errno = EIO;
          return -1;
        }
        if (d.entries[d.pos].len == 0) {
          d.pos++;  // the mark is crossed and reported
          errno = EIO;
          return -1;
        }
        d.pos++;
      }
      return 0;
    case MTBSR:
      for (int i = 0; i < count; i++) {
        // Unlike MTFSR, a mark is not crossed here: the head stays behind it. Steps already made
        // are kept.
        if (d.pos == 0 || d.entries[d.pos - 1].len == 0) {
          errno = EIO;
          return -1;
        }
        d.pos--;
      }
      return 0;
    case MTWEOF:
      // Marks replace everything after the head; a count of 0 cuts the tape and writes none.
      truncate_at_head(d);
      for (int i = 0; i < count; i++) {
        if (!append_entry(d, nullptr, 0)) return -1;
      }
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

int vt_ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> g(mu);
  Drive* d = lookup(fd);
  if (!d) return -1;
  if (request == MTIOCTOP) {
    struct mtop* op = static_cast<struct mtop*>(arg);
    return do_op(*d, op->mt_op, op->mt_count);
  }
  if (request == MTIOCGET) {
    struct mtget* st = static_cast<struct mtget*>(arg);
    memset(st, 0, sizeof(*st));
    st->mt_type = MT_ISSCSI2;
    st->mt_dsreg = d->blksize;
    st->mt_fileno = file_number(*d);
    st->mt_blkno = block_number(*d);
    long g = 0;
    // The GMT_ macros mask their argument with one status bit, so passing all ones yields the bit
    // itself. An empty tape shows both beginning of tape and end of data.
    if (d->pos == 0) g |= GMT_BOT(~0L);
    if (d->pos > 0 && d->entries[d->pos - 1].len == 0) g |= GMT_EOF(~0L);
    if (d->pos >= d->entries.size()) g |= GMT_EOD(~0L);
    g |= d->online ? GMT_ONLINE(~0L) : GMT_DR_OPEN(~0L);
    st->mt_gstat = g;
    return 0;
  }
  if (request == MTIOCPOS) {
    // The position counts marks as well as records, unlike mt_blkno in the MTIOCGET status, which
    // starts again after each mark.
    static_cast<struct mtpos*>(arg)->mt_blkno = (long)d->pos;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

const TAPE_DRIVER driver = {vt_open, vt_read, vt_write, vt_ioctl, vt_close};

}  // namespace

void install() { set_tape_driver(&driver); }
void uninstall() { set_tape_driver(nullptr); }

// Closes descriptors still open and removes them from by_fd before the drives are cleared, as
// by_fd would otherwise point at freed drives.
void reset() {
  std::lock_guard<std::mutex> g(mu);
  for (auto& [path, d] : drives) {
    if (d.fd >= 0) {
      by_fd.erase(d.fd);
      ::close(d.fd);
    }
  }
  drives.clear();
}

void set_capacity(const char* path, uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu);
  drive_for(path).capacity = bytes;
}

void inject(const char* path, int what, int err, int times) {
  std::lock_guard<std::mutex> g(mu);
  drive_for(path).faults.push_back({what, err, times});
}

void refuse_op(const char* path, int mtop) {
  std::lock_guard<std::mutex> g(mu);
  drive_for(path).refused[mtop] = true;
}

int op_count(const char* path, int mtop) {
  std::lock_guard<std::mutex> g(mu);
  return drive_for(path).op_calls[mtop];
}

// The returned text belongs to the drive and lasts until the next layout call for the same path or
// a reset. A record of 300 bytes and a mark read "D300 M".
const char* layout(const char* path) {
  std::lock_guard<std::mutex> g(mu);
  Drive& d = drive_for(path);
  // An open drive is described from its index. A closed one is opened read-only for the moment and
  // not created, so a missing medium gives an empty text.
  bool opened_here = d.fd < 0;
  if (opened_here) {
    d.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (d.fd < 0) return "";
    // load rewinds, so the head position is put back afterwards.
    size_t pos = d.pos;
    load(d);
    d.pos = pos;
  }
  d.layout_text.clear();
  for (const Entry& e : d.entries) {
    if (!d.layout_text.empty()) d.layout_text += ' ';
    d.layout_text += e.len ? "D" + std::to_string(e.len) : std::string("M");
  }
  if (opened_here) {
    ::close(d.fd);
    d.fd = -1;
  }
  return d.layout_text.c_str();
}

}  // namespace vtape
