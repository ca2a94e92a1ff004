// Data and attribute spooling: spool files, despooling to the volume,
// sending spooled attributes and the spooling statistics.
#include "stored/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/berrno.h"
#include "lib/compat_file.h"
#include "lib/bsock.h"
#include "lib/crc32.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/lock.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"

namespace {

pthread_mutex_t spool_lock = PTHREAD_MUTEX_INITIALIZER;
SPOOL_STATS spool_stats{};

spool_write_fn spool_write = nullptr;

constexpr uint32_t kHeaderLen = sizeof(SPOOL_BLOCK_HEADER);

ssize_t do_write(int fd, const void* buf, size_t len) {
  if (spool_write) return spool_write(fd, buf, len);
  ssize_t n;
  do {
    n = ::write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads up to len bytes, stopping early only at the end of the file; -1 on
// a read error.
ssize_t read_full(int fd, void* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, static_cast<char*>(buf) + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

void sub_floor(uint64_t& v, uint64_t by) { v = v > by ? v - by : 0; }

// A part of a spool file name: non-empty, at most MAX_NAME_LENGTH bytes, of
// letters, digits, space and "_-.:" only, so that it can never name another
// directory.
bool name_part_ok(const char* s) {
  if (!s || !*s || strlen(s) >= MAX_NAME_LENGTH) return false;
  for (const char* p = s; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (!isalnum(c) && !strchr(" _-.:", c)) return false;
  }
  return true;
}

// The spool directory must be a real directory of this daemon's user that
// nobody else may write into: no other user can then plant a file or link
// under a spool file's name. False with the reason in `why`. Windows has no
// owner ids or mode bits in stat: there the directory's security descriptor
// tells.
#ifdef _WIN32
bool dir_is_private(const char* dir, std::string& why) {
  std::string err;
  switch (dir_privacy(dir, err)) {
    case DirPrivacy::kPrivate: return true;
    case DirPrivacy::kError:
      why = std::string("Cannot stat spool directory ") + dir + ": " + err;
      return false;
    case DirPrivacy::kNotDirectory:
      why = std::string("Spool directory ") + dir + " is not a directory";
      return false;
    case DirPrivacy::kShared: break;
  }
  why = std::string("Spool directory ") + dir + " is not private to the daemon";
  return false;
}
#else
bool dir_is_private(const char* dir, std::string& why) {
  struct stat st;
  if (lstat(dir, &st) != 0) {
    berrno be;
    why = std::string("Cannot stat spool directory ") + dir + ": " + be.bstrerror();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = std::string("Spool directory ") + dir + " is not a directory";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = std::string("Spool directory ") + dir + " is not private to the daemon";
    return false;
  }
  return true;
}
#endif

// Creates `path` exclusively, never through a link; -1 with errno set.
int create_spool_file(const char* path) {
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
}

const char* job_unique_name(JCR* jcr) { return jcr ? jcr->Job : nullptr; }

// Builds the data spool file name from checked parts; false with `why`.
bool make_data_spool_name(DCR* dcr, std::string& path, std::string& why) {
  const char* dir = dcr->device && dcr->device->spool_directory ? dcr->device->spool_directory
                                                                : working_directory.load();
  const char* devname = dcr->device ? dcr->device->hdr.name : nullptr;
  if (!dir || !*dir) {
    why = "No spool or working directory";
    return false;
  }
  if (!name_part_ok(my_name) || !name_part_ok(job_unique_name(dcr->jcr)) || !name_part_ok(devname)) {
    why = "Invalid daemon, job or device name for a spool file";
    return false;
  }
  if (!dir_is_private(dir, why)) return false;
  char num[32];
  snprintf(num, sizeof(num), "%u", dcr->jcr ? dcr->jcr->JobId : 0);
  path = std::string(dir) + "/" + my_name + ".data." + num + "." + job_unique_name(dcr->jcr) + "." + devname +
         ".spool";
  return true;
}

bool make_attr_spool_name(JCR* jcr, BSOCK* dir_bs, std::string& path, std::string& why) {
  const char* dir = working_directory.load();
  if (!dir || !*dir) {
    why = "No working directory";
    return false;
  }
  if (!name_part_ok(my_name) || !name_part_ok(job_unique_name(jcr))) {
    why = "Invalid daemon or job name for a spool file";
    return false;
  }
  if (!dir_is_private(dir, why)) return false;
  char num[32];
  snprintf(num, sizeof(num), "%d", dir_bs->fd);
  path = std::string(dir) + "/" + my_name + ".attr." + job_unique_name(jcr) + "." + num + ".spool";
  return true;
}

// The path of each open spool file, by its DCR (data) or Director
// connection (attributes), for deleting it at the close; under spool_lock.
std::map<const void*, std::string>& spool_paths() {
  static std::map<const void*, std::string> paths;
  return paths;
}

std::string take_path(const void* key) {
  auto& paths = spool_paths();
  auto it = paths.find(key);
  if (it == paths.end()) return {};
  std::string out = std::move(it->second);
  paths.erase(it);
  return out;
}

// Emptying a large spool file frees its pages and disk room, which takes a
// while: after an early copy the job spools on at once into a new file
// under the same name, and the old one is emptied and closed on a thread of
// its own, outside the device lock. Where the room must be free again (a
// retry after a full disk, the close) the job waits for it. Under
// spool_lock; one entry per DCR at most.
std::map<const DCR*, std::shared_future<void>>& old_spools() {
  static std::map<const DCR*, std::shared_future<void>> pending;
  return pending;
}

void wait_for_old_spool(const DCR* dcr) {
  std::shared_future<void> done;
  pthread_mutex_lock(&spool_lock);
  auto it = old_spools().find(dcr);
  if (it != old_spools().end()) {
    done = it->second;
    old_spools().erase(it);
  }
  pthread_mutex_unlock(&spool_lock);
  if (done.valid()) done.wait();
}

// Gives the DCR a new, empty spool file under its name and empties the old
// one in the background. False, with the old file kept, when that cannot be
// done; the caller then empties it.
bool renew_spool_file(DCR* dcr) {
  wait_for_old_spool(dcr);
  pthread_mutex_lock(&spool_lock);
  auto it = spool_paths().find(dcr);
  std::string path = it != spool_paths().end() ? it->second : std::string();
  pthread_mutex_unlock(&spool_lock);
  if (path.empty() || unlink(path.c_str()) != 0) return false;
  // The directory is private: nobody can take the name in between.
  int fd = create_spool_file(path.c_str());
  if (fd < 0) return false;
  const int old = dcr->spool_fd;
  dcr->spool_fd = fd;
  auto emptied = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = emptied->get_future().share();
  std::thread([old, emptied] {
    if (ftruncate(old, 0) != 0) Dmsg(100, "Ftruncate of an old spool file failed\n");
    close(old);
    emptied->set_value();
  }).detach();
  pthread_mutex_lock(&spool_lock);
  old_spools()[dcr] = done;
  pthread_mutex_unlock(&spool_lock);
  return true;
}

// Counts `size` spooled bytes for the job and the device; true when a copy
// to the volume is due.
bool count_spooled(DCR* dcr, uint64_t size) {
  DEVICE* dev = dcr->dev;
  pthread_mutex_lock(&dev->spool_size_lock);
  dcr->job_spool_size += size;
  dev->spool_size += size;
  bool due = (dcr->max_job_spool_size > 0 && dcr->job_spool_size >= dcr->max_job_spool_size) ||
             (dev->max_spool_size != 0 && dev->spool_size >= dev->max_spool_size);
  pthread_mutex_unlock(&dev->spool_size_lock);
  pthread_mutex_lock(&spool_lock);
  spool_stats.data_size += size;
  if (spool_stats.data_size > spool_stats.max_data_size) spool_stats.max_data_size = spool_stats.data_size;
  pthread_mutex_unlock(&spool_lock);
  return due;
}

// Cuts the spool file back to `pos` and goes there; false with a fatal
// message when that fails.
bool cut_spool_file(DCR* dcr, off_t pos) {
  if (pos < 0) pos = 0;
  if (ftruncate(dcr->spool_fd, pos) != 0 || lseek(dcr->spool_fd, pos, SEEK_SET) != pos) {
    berrno be;
    Jmsg(dcr->jcr, M_FATAL, 0, "Ftruncate spool file failed: ERR=%s\n", be.bstrerror());
    return false;
  }
  return true;
}

// After a failed spool write: copies what is spooled to the volume so that
// the retry has the room the file held; the block being spooled is counted
// again. False, fatal, when the copy fails.
bool despool_for_retry(DCR* dcr) {
  if (!despool_data(dcr, false)) {
    Jmsg(dcr->jcr, M_FATAL, 0, "Fatal despooling error.");
    return false;
  }
  wait_for_old_spool(dcr);
  count_spooled(dcr, kHeaderLen + dcr->block->binbuf);
  return true;
}

// The block header is made only when the block goes to the volume: until
// then the checksum field of its header area holds (in host byte order) the
// checksum of the packed bytes, taken as they were packed or else now, so
// that the copy need not read them again for it. A byte that changes in the
// spool file then fails the block's checksum on the volume rather than
// being written as good data.
void keep_packed_checksum(DEV_BLOCK* block) {
  const uint32_t packed = block->binbuf - BLKHDR2_LENGTH;
  const uint32_t crc = block->crc_len == packed ? block->data_crc : bcrc32(block->buf + BLKHDR2_LENGTH, packed);
  memcpy(block->buf, &crc, sizeof(crc));
}

uint32_t kept_packed_checksum(const DEV_BLOCK* block) {
  uint32_t crc;
  memcpy(&crc, block->buf, sizeof(crc));
  return crc;
}

// Reports a failed write of the header or data of a block (n: what the
// write returned). The first failure is an error the retry may mend; the
// second is fatal. A short write is a failure too: the disk is full.
void report_write_failure(DCR* dcr, int attempt, const char* what, ssize_t n, uint32_t wanted) {
  const int type = attempt == 0 ? M_ERROR : M_FATAL;
  if (n < 0) {
    berrno be;
    Jmsg(dcr->jcr, type, 0, "Error writing %s to spool file. ERR=%s\n", what, be.bstrerror());
  } else {
    Jmsg(dcr->jcr, type, 0, "Error writing %s to spool file. ERR=only %d of %u bytes written\n", what, (int)n,
         wanted);
  }
}

bool write_spool_header(DCR* dcr) {
  DEV_BLOCK* block = dcr->block;
  SPOOL_BLOCK_HEADER hdr{block->FirstIndex, block->LastIndex, block->binbuf};
  for (int attempt = 0; attempt < 2; attempt++) {
    off_t start = lseek(dcr->spool_fd, 0, SEEK_CUR);
    ssize_t n = do_write(dcr->spool_fd, &hdr, kHeaderLen);
    if (n == (ssize_t)kHeaderLen) return true;
    report_write_failure(dcr, attempt, "header", n, kHeaderLen);
    if (n > 0 && !cut_spool_file(dcr, start)) return false;
    if (attempt == 0 && !despool_for_retry(dcr)) return false;
  }
  Jmsg(dcr->jcr, M_FATAL, 0, "Retrying after header spooling error failed.\n");
  return false;
}

bool write_spool_data(DCR* dcr) {
  DEV_BLOCK* block = dcr->block;
  for (int attempt = 0; attempt < 2; attempt++) {
    ssize_t n = do_write(dcr->spool_fd, block->buf, block->binbuf);
    if (n == (ssize_t)block->binbuf) return true;
    report_write_failure(dcr, attempt, "data", n, block->binbuf);
    // The header of this block goes too: the file ends at the last whole block.
    off_t end = lseek(dcr->spool_fd, 0, SEEK_CUR);
    if (!cut_spool_file(dcr, end - (n > 0 ? n : 0) - (off_t)kHeaderLen)) return false;
    if (attempt == 0 && (!despool_for_retry(dcr) || !write_spool_header(dcr))) return false;
  }
  Jmsg(dcr->jcr, M_FATAL, 0, "Retrying after data spooling error failed.\n");
  return false;
}

void edit_elapsed_rate(JCR* jcr, time_t elapsed, uint64_t bytes) {
  char ed1[50];
  Jmsg(jcr, M_INFO, 0, "Despooling elapsed time = %02d:%02d:%02d, Transfer rate = %s bytes/second\n",
       (int)(elapsed / 3600), (int)(elapsed % 3600 / 60), (int)(elapsed % 60),
       edit_uint64_with_suffix(bytes / (uint64_t)elapsed, ed1));
}

// Reads spooled blocks ahead of the copy, on a thread of its own, into a
// ring of blocks of the device's size that the copy writes in turn: reading
// and writing of successive blocks overlap, and no block is copied in
// memory. The threads wake each other only when the other waits, the reader
// only once half the ring is free again: a copy costs a few hand-offs for
// each ring rather than two for each block. What went wrong is reported by
// the copy, on the job's thread.
class SpoolReader {
 public:
  enum Kind { BLOCK, END, HEADER_ERROR, HEADER_SHORT, TOO_BIG, DATA_SHORT };
  struct Slot {
    DEV_BLOCK* block = nullptr;
    SPOOL_BLOCK_HEADER hdr{};
    Kind kind = BLOCK;
    ssize_t got = 0;  // bytes read when short
    int err = 0;      // errno of a read error
  };

  SpoolReader(int fd, DEVICE* dev) : fd_(fd) {
    const uint32_t block_len = dev && dev->max_block_size ? dev->max_block_size : BLOCK_SIZE_DEFAULT;
    nslots_ = std::clamp<uint64_t>(kRingBytes / block_len, kMinSlots, kMaxSlots);
    refill_at_ = nslots_ / 2;
    for (uint64_t i = 0; i < nslots_; i++) slots_[i].block = new_block(dev);
    reader_ = std::thread([this] { run(); });
  }
  ~SpoolReader() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    room_.notify_one();
    reader_.join();
    for (uint64_t i = 0; i < nslots_; i++) free_block(slots_[i].block);
  }
  SpoolReader(const SpoolReader&) = delete;
  SpoolReader& operator=(const SpoolReader&) = delete;

  // The next slot in file order; the caller gives it back with release.
  Slot* next() {
    std::unique_lock<std::mutex> g(m_);
    if (read_ == written_) {
      copy_waits_ = true;
      ready_.wait(g, [this] { return read_ > written_; });
    }
    return &slots_[written_ % nslots_];
  }
  void release() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(m_);
      written_++;
      if (reader_waits_ && nslots_ - (read_ - written_) >= refill_at_) {
        reader_waits_ = false;
        wake = true;
      }
    }
    if (wake) room_.notify_one();
  }

 private:
  // The ring holds about this many bytes, in this many blocks at least and
  // at most.
  static constexpr uint64_t kRingBytes = 4u << 20;
  static constexpr uint64_t kMinSlots = 4;
  static constexpr uint64_t kMaxSlots = 16;

  // Fills slot after slot while the ring has room, up to the last slot of
  // the file or a stop.
  void run() {
    for (;;) {
      Slot* s;
      {
        std::unique_lock<std::mutex> g(m_);
        if (!stop_ && read_ - written_ == nslots_) {
          reader_waits_ = true;
          room_.wait(g, [this] { return stop_ || !reader_waits_; });
        }
        if (stop_) return;
        s = &slots_[read_ % nslots_];
      }
      fill(s);
      // Once passed on, the slot belongs to the copy.
      const bool last = s->kind != BLOCK;
      bool wake = false;
      {
        std::lock_guard<std::mutex> g(m_);
        read_++;
        wake = copy_waits_;
        copy_waits_ = false;
      }
      if (wake) ready_.notify_one();
      if (last) return;
    }
  }
  void fill(Slot* s) {
    s->kind = BLOCK;
    ssize_t n = read_full(fd_, &s->hdr, kHeaderLen);
    if (n == 0) {
      s->kind = END;
    } else if (n < 0) {
      s->kind = HEADER_ERROR;
      s->err = errno;
    } else if (n != (ssize_t)kHeaderLen) {
      s->kind = HEADER_SHORT;
      s->got = n;
    } else if (s->hdr.len > s->block->buf_len || s->hdr.len < BLKHDR2_LENGTH) {
      s->kind = TOO_BIG;
    } else if ((n = read_full(fd_, s->block->buf, s->hdr.len)) != (ssize_t)s->hdr.len) {
      s->kind = DATA_SHORT;
      s->got = n;
    }
  }
  int fd_;
  Slot slots_[kMaxSlots];
  uint64_t nslots_ = kMinSlots;    // slots in use
  uint64_t refill_at_ = kMinSlots;  // free slots that wake a waiting reader
  std::mutex m_;
  std::condition_variable ready_, room_;  // a slot was read; slots came free
  uint64_t read_ = 0, written_ = 0;       // slots read; slots written
  bool copy_waits_ = false, reader_waits_ = false;
  bool stop_ = false;
  std::thread reader_;
};

// Reports a slot that holds no block; false but for the end of the file.
bool report_spool_read(JCR* jcr, const SpoolReader::Slot* s) {
  switch (s->kind) {
    case SpoolReader::BLOCK:
    case SpoolReader::END:
      return true;
    case SpoolReader::HEADER_ERROR: {
      berrno be;
      be.set_errno(s->err);
      Jmsg(jcr, M_FATAL, 0, "Spool header read error. ERR=%s\n", be.bstrerror());
      return false;
    }
    case SpoolReader::HEADER_SHORT:
      Pmsg(0, "Spool read error. Wanted %u bytes, got %d\n", kHeaderLen, (int)s->got);
      Jmsg(jcr, M_FATAL, 0, "Spool header read error. Wanted %u bytes, got %d\n", kHeaderLen, (int)s->got);
      return false;
    case SpoolReader::TOO_BIG:
      Pmsg(0, "Spool block too big. Max %u bytes, got %u\n", s->block->buf_len, s->hdr.len);
      Jmsg(jcr, M_FATAL, 0, "Spool block too big. Max %u bytes, got %u\n", s->block->buf_len, s->hdr.len);
      return false;
    case SpoolReader::DATA_SHORT:
      Pmsg(0, "Spool data read error. Wanted %u bytes, got %d\n", s->hdr.len, (int)s->got);
      Jmsg(jcr, M_FATAL, 0, "Spool data read error. Wanted %u bytes, got %d\n", s->hdr.len, (int)s->got);
      return false;
  }
  return false;
}

// Writes every spooled block to the volume, each as the DCR's block while it
// is written (the DCR's block numbering carries on through them). False,
// with a fatal message, at the first fault or when the job is canceled.
bool copy_spooled_blocks(DCR* dcr) {
  JCR* jcr = dcr->jcr;
  DEVICE* dev = dcr->dev;
  DEV_BLOCK* own = dcr->block;
  uint32_t block_number = own->block_number;
  SpoolReader reader(dcr->spool_fd, dev);
  bool ok = true;
  for (;;) {
    SpoolReader::Slot* s = reader.next();
    if (s->kind != SpoolReader::BLOCK) {
      ok = report_spool_read(jcr, s);
      break;
    }
    if (job_canceled(jcr)) {
      ok = false;
      break;
    }
    DEV_BLOCK* b = s->block;
    b->binbuf = s->hdr.len;
    b->bufp = b->buf + s->hdr.len;
    b->crc_len = s->hdr.len - BLKHDR2_LENGTH;
    b->data_crc = kept_packed_checksum(b);
    b->FirstIndex = s->hdr.FirstIndex;
    b->LastIndex = s->hdr.LastIndex;
    b->VolSessionId = jcr ? jcr->VolSessionId : 0;
    b->VolSessionTime = jcr ? jcr->VolSessionTime : 0;
    b->block_number = block_number;
    b->write_error_seen = false;
    dcr->block = b;
    bool written = write_block_to_device(dcr);
    block_number = b->block_number;
    dcr->block = own;
    reader.release();
    if (!written) {
      Jmsg(jcr, M_FATAL, 0, "Fatal append error on device %s: ERR=%s\n", dev->print_name, dev->errmsg);
      ok = false;
      break;
    }
  }
  own->block_number = block_number;
  return ok;
}

}  // namespace

void set_spool_write(spool_write_fn fn) { spool_write = fn; }

SPOOL_STATS spool_stats_snapshot() {
  pthread_mutex_lock(&spool_lock);
  SPOOL_STATS s = spool_stats;
  pthread_mutex_unlock(&spool_lock);
  return s;
}

bool begin_data_spool(DCR* dcr) {
  STORED_JCR* jcr = stored_jcr(dcr->jcr);
  if (!jcr || !jcr->spool_data || !dcr->dev || dcr->dev->is_dvd()) return true;
  dcr->spool_data = true;
  std::string path, why;
  int fd = -1;
  if (make_data_spool_name(dcr, path, why)) {
    fd = create_spool_file(path.c_str());
    if (fd < 0) {
      berrno be;
      why = be.bstrerror();
    }
  }
  if (fd < 0) {
    Jmsg(jcr, M_FATAL, 0, "Open data spool file %s failed: ERR=%s\n", path.c_str(), why.c_str());
    return false;
  }
  dcr->spool_fd = fd;
  jcr->spool_attributes = true;
  dcr->spooling = true;
  Jmsg(jcr, M_INFO, 0, "Spooling data ...\n");
  pthread_mutex_lock(&spool_lock);
  spool_paths()[dcr] = path;
  spool_stats.data_jobs++;
  pthread_mutex_unlock(&spool_lock);
  return true;
}

bool write_block_to_spool_file(DCR* dcr) {
  DEV_BLOCK* block = dcr->block;
  if (block->binbuf != (uint32_t)(block->bufp - block->buf)) {
    Jmsg(dcr->jcr, M_FATAL, 0, "Block to spool is inconsistent: binbuf=%u filled=%u\n", block->binbuf,
         (uint32_t)(block->bufp - block->buf));
    return false;
  }
  if (block->binbuf <= BLKHDR2_LENGTH) return true;
  if (count_spooled(dcr, kHeaderLen + block->binbuf)) {
    Jmsg(dcr->jcr, M_INFO, 0, "User specified spool size reached.\n");
    if (!despool_data(dcr, false)) {
      Pmsg(0, "Bad return from despool in write_block.\n");
      return false;
    }
    // The copy emptied the counts: this block starts the new file.
    count_spooled(dcr, kHeaderLen + block->binbuf);
    Jmsg(dcr->jcr, M_INFO, 0, "Spooling data again ...\n");
  }
  keep_packed_checksum(block);
  if (!write_spool_header(dcr) || !write_spool_data(dcr)) return false;
  empty_block(block);
  return true;
}

bool despool_data(DCR* dcr, bool commit) {
  JCR* jcr = dcr->jcr;
  DEVICE* dev = dcr->dev;
  char ed1[50];
  if (commit) {
    Jmsg(jcr, M_INFO, 0, "Committing spooled data to Volume \"%s\". Despooling %s bytes ...\n", dcr->VolumeName,
         edit_uint64_with_commas(dcr->job_spool_size, ed1));
  } else {
    Jmsg(jcr, M_INFO, 0, "Writing spooled data to Volume. Despooling %s bytes ...\n",
         edit_uint64_with_commas(dcr->job_spool_size, ed1));
  }
  dcr->despool_wait = true;
  dcr->spooling = false;
  lock_device(dev);
  dcr->despool_wait = false;
  dcr->despooling = true;
  dcr->device_locked = true;

  bool ok = lseek(dcr->spool_fd, 0, SEEK_SET) == 0;
  if (!ok) {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "Spool header read error. ERR=%s\n", be.bstrerror());
  }
  time_t start = time(nullptr);
  time_t run_time_before = jcr ? jcr->run_time : 0;
  if (ok) ok = copy_spooled_blocks(dcr);

  // Time spent waiting for the operator moved run_time forward.
  time_t elapsed = time(nullptr) - start - ((jcr ? jcr->run_time : 0) - run_time_before);
  if (elapsed <= 0) elapsed = 1;
  edit_elapsed_rate(jcr, elapsed, dcr->job_spool_size);

  // The last copy's file is deleted at the close that follows.
  const bool renewed = !commit && renew_spool_file(dcr);
  if (!renewed && (lseek(dcr->spool_fd, 0, SEEK_SET) != 0 || ftruncate(dcr->spool_fd, 0) != 0)) {
    berrno be;
    Jmsg(jcr, M_ERROR, 0, "Ftruncate spool file failed: ERR=%s\n", be.bstrerror());
    Pmsg(0, "Bad return from ftruncate. ERR=%s\n", be.bstrerror());
    ok = false;
  }
  pthread_mutex_lock(&spool_lock);
  sub_floor(spool_stats.data_size, dcr->job_spool_size);
  pthread_mutex_unlock(&spool_lock);
  pthread_mutex_lock(&dev->spool_size_lock);
  sub_floor(dev->spool_size, dcr->job_spool_size);
  dcr->job_spool_size = 0;
  pthread_mutex_unlock(&dev->spool_size_lock);

  dcr->spooling = true;
  dcr->despooling = false;
  if (!commit) {
    dcr->device_locked = false;
    unlock_device(dev);
  }
  return ok;
}

bool commit_data_spool(DCR* dcr) {
  if (!dcr->spooling) return true;
  bool ok = despool_data(dcr, true);
  if (!ok) Dmsg(100, "Bad return from despool WroteVol=%d\n", dcr->WroteVol);
  close_data_spool_file(dcr);
  return ok;
}

bool discard_data_spool(DCR* dcr) {
  if (dcr->spooling) close_data_spool_file(dcr);
  return true;
}

bool close_data_spool_file(DCR* dcr) {
  wait_for_old_spool(dcr);
  pthread_mutex_lock(&spool_lock);
  spool_stats.data_jobs = spool_stats.data_jobs ? spool_stats.data_jobs - 1 : 0;
  spool_stats.total_data_jobs++;
  sub_floor(spool_stats.data_size, dcr->job_spool_size);
  std::string path = take_path(dcr);
  pthread_mutex_unlock(&spool_lock);
  if (dcr->dev) {
    pthread_mutex_lock(&dcr->dev->spool_size_lock);
    sub_floor(dcr->dev->spool_size, dcr->job_spool_size);
    pthread_mutex_unlock(&dcr->dev->spool_size_lock);
  }
  dcr->job_spool_size = 0;
  if (dcr->spool_fd >= 0) close(dcr->spool_fd);
  dcr->spool_fd = -1;
  dcr->spooling = false;
  if (!path.empty()) unlink(path.c_str());
  return true;
}

bool begin_attribute_spool(JCR* jcr_in) {
  STORED_JCR* jcr = stored_jcr(jcr_in);
  if (!jcr || jcr->no_attributes || !jcr->spool_attributes) return true;
  BSOCK* dir = jcr->dir_bsock;
  std::string path, why;
  FILE* fp = nullptr;
  if (!dir) {
    why = "no Director connection";
  } else if (make_attr_spool_name(jcr, dir, path, why)) {
    int fd = create_spool_file(path.c_str());
    if (fd >= 0) fp = fdopen(fd, "w+b");
    if (!fp) {
      berrno be;
      why = be.bstrerror();
      if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
      }
    }
  }
  if (!fp) {
    Jmsg(jcr, M_FATAL, 0, "fopen attr spool file %s failed: ERR=%s\n", path.c_str(), why.c_str());
    return false;
  }
  dir->spool_fd = fp;
  pthread_mutex_lock(&spool_lock);
  spool_paths()[dir] = path;
  spool_stats.attr_jobs++;
  pthread_mutex_unlock(&spool_lock);
  return true;
}

bool are_attributes_spooled(JCR* jcr_in) {
  STORED_JCR* jcr = stored_jcr(jcr_in);
  return jcr && jcr->spool_attributes && jcr->dir_bsock && jcr->dir_bsock->spool_fd;
}

bool commit_attribute_spool(JCR* jcr) {
  if (!are_attributes_spooled(jcr)) return true;
  BSOCK* dir = jcr->dir_bsock;
  // The catalog learns of files only when their data is safely on a volume.
  if (job_canceled(jcr)) {
    close_attr_spool_file(jcr, dir);
    return false;
  }
  off_t size = -1;
  if (fseeko(dir->spool_fd, 0, SEEK_END) != 0 || (size = ftello(dir->spool_fd)) < 0) {
    berrno be;
    Jmsg(jcr, M_FATAL, 0, "Fseek on attributes file failed: ERR=%s\n", be.bstrerror());
    close_attr_spool_file(jcr, dir);
    return false;
  }
  pthread_mutex_lock(&spool_lock);
  spool_stats.attr_size += (uint64_t)size;
  if (spool_stats.attr_size > spool_stats.max_attr_size) spool_stats.max_attr_size = spool_stats.attr_size;
  pthread_mutex_unlock(&spool_lock);
  char ed1[50];
  Jmsg(jcr, M_INFO, 0, "Sending spooled attrs to the Director. Despooling %s bytes ...\n",
       edit_uint64_with_commas((uint64_t)size, ed1));
  bool ok = bnet_despool_to_bsock(dir, update_attr_spool_size, (ssize_t)size);
  if (!ok && dir->b_errno != EIO) {
    // A read fault of the file is reported by the sender itself.
    Jmsg(jcr, M_FATAL, 0, "Error sending spooled attributes to the Director. ERR=%s\n", bnet_strerror(dir));
  }
  close_attr_spool_file(jcr, dir);
  return ok;
}

bool discard_attribute_spool(JCR* jcr) {
  if (jcr && jcr->dir_bsock && jcr->dir_bsock->spool_fd) close_attr_spool_file(jcr, jcr->dir_bsock);
  return true;
}

void update_attr_spool_size(ssize_t size) {
  if (size <= 0) return;
  pthread_mutex_lock(&spool_lock);
  sub_floor(spool_stats.attr_size, (uint64_t)size);
  pthread_mutex_unlock(&spool_lock);
}

bool close_attr_spool_file(JCR*, BSOCK* bs) {
  if (!bs || !bs->spool_fd) return true;
  pthread_mutex_lock(&spool_lock);
  spool_stats.attr_jobs = spool_stats.attr_jobs ? spool_stats.attr_jobs - 1 : 0;
  spool_stats.total_attr_jobs++;
  std::string path = take_path(bs);
  pthread_mutex_unlock(&spool_lock);
  fclose(bs->spool_fd);
  if (!path.empty()) unlink(path.c_str());
  bs->spool = false;
  bs->spool_fd = nullptr;
  return true;
}

void list_spool_stats(SD_SENDIT sendit, void* ctx) {
  SPOOL_STATS s = spool_stats_snapshot();
  char ed1[50], ed2[50];
  char line[300];
  if (s.data_jobs || s.max_data_size) {
    int len = snprintf(line, sizeof(line), "Data spooling: %u active jobs, %s bytes; %u total jobs, %s max bytes/job.\n",
                       s.data_jobs, edit_uint64_with_commas(s.data_size, ed1), s.total_data_jobs,
                       edit_uint64_with_commas(s.max_data_size, ed2));
    sendit(line, len, ctx);
  }
  if (s.attr_jobs || s.max_attr_size) {
    int len = snprintf(line, sizeof(line), "Attr spooling: %u active jobs, %s bytes; %u total jobs, %s max bytes.\n",
                       s.attr_jobs, edit_uint64_with_commas(s.attr_size, ed1), s.total_attr_jobs,
                       edit_uint64_with_commas(s.max_attr_size, ed2));
    sendit(line, len, ctx);
  }
}
