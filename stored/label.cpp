// Volume and session labels: serialized bodies, reading and checking a
// volume's label, labelling volumes, session labels and the label dumps.
#include "stored/label.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/message.h"
#include "lib/serial.h"
#include "lib/version.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/lock.h"
#include "stored/record.h"

namespace {

constexpr char LABEL_PROG_VERSION[] = WYVORN_VERSION;
constexpr char LABEL_PROG_RELEASE[] = WYVORN_RELEASE_DATE;
// Failed label checks of one job after which each further one is fatal.
constexpr int32_t MAX_LABEL_ERRORS = 100;

// Gives wall-clock time in microseconds since 1970. The cast widens the seconds before the
// multiplication, which would overflow 32 bits; 1 s and 500000000 ns give 1500000.
btime_t now_btime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (btime_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Serializes a label body into a buffer of MAX_LABEL_BODY bytes. Strings
// are cut to their field's size so the body always fits.
class BodyWriter {
 public:
  // The serial helpers advance p_ through its address while start_ stays put, so length() is
  // simply the distance between the two. Nothing here checks for the end of the buffer: callers
  // size it to MAX_LABEL_BODY first.
  explicit BodyWriter(POOLMEM* buf) : start_(reinterpret_cast<uint8_t*>(buf)), p_(start_) {}
  void u32(uint32_t v) { serial_uint32(&p_, v); }
  void u64(uint64_t v) { serial_uint64(&p_, v); }
  void btime(btime_t v) { serial_btime(&p_, v); }
  void f64(double v) { serial_float64(&p_, v); }
  // A null string is written as an empty one, so the reader still finds a field in this place.
  // With a field of 32 at most 31 characters and the terminator go out, which is what lets
  // BodyReader::str accept the string with the same field size.
  void str(const char* s, size_t field) {
    char tmp[MAX_NAME_LENGTH];
    bstrncpy(tmp, s ? s : "", (int)(field < sizeof(tmp) ? field : sizeof(tmp)));
    serial_string(&p_, tmp);
  }
  uint32_t length() const { return (uint32_t)(p_ - start_); }

 private:
  uint8_t* start_;
  uint8_t* p_;
};

// Reads a label body without going past its end: every field is checked
// against the bytes left, every string must end within its field.
class BodyReader {
 public:
  // The const is cast away because the unserial helpers work through a uint8_t pointer that they
  // advance; the reader itself stores nothing into the body.
  BodyReader(const char* data, uint32_t len)
      : p_(reinterpret_cast<uint8_t*>(const_cast<char*>(data))), end_(p_ + len) {}
  bool ok() const { return ok_; }
  const char* error() const { return error_; }
  // Once a field has failed, this and the other number readers return zero without moving. Callers
  // can therefore read a whole label in one run and test ok() once at the end, before using what
  // they got.
  uint32_t u32() { return need(4) ? unserial_uint32(&p_) : 0; }
  uint64_t u64() { return need(8) ? unserial_uint64(&p_) : 0; }
  btime_t btime() { return need(8) ? unserial_btime(&p_) : 0; }
  double f64() { return need(8) ? unserial_float64(&p_) : 0.0; }
  // dst must hold field bytes. It is emptied first, so a failed read leaves an empty string there,
  // and p_ moves only after the terminator has been found.
  void str(char* dst, size_t field) {
    dst[0] = 0;
    if (!ok_) return;
    size_t left = (size_t)(end_ - p_);
    // The search stops at the nearer of the body's end and the field's end. With a field of 32 and
    // 10 bytes left, a missing terminator means a truncated body; with 50 bytes left, it means a
    // string longer than its field.
    size_t span = left < field ? left : field;
    if (span == 0) {
      fail("label truncated");
      return;
    }
    const void* nul = memchr(p_, 0, span);
    if (!nul) {
      fail(span < field ? "label truncated in a string" : "label string longer than its field");
      return;
    }
    size_t len = (size_t)(static_cast<const uint8_t*>(nul) - p_);
    memcpy(dst, p_, len + 1);
    p_ += len + 1;
  }

 private:
  // Compares the size with the bytes left instead of advancing first, so p_ stays at or before
  // end_. The early return also keeps the first error text, since later fields no longer reach
  // fail().
  bool need(size_t n) {
    if (!ok_) return false;
    if ((size_t)(end_ - p_) < n) {
      fail("label truncated");
      return false;
    }
    return true;
  }
  void fail(const char* why) {
    ok_ = false;
    error_ = why;
  }
  uint8_t* p_;
  uint8_t* end_;
  bool ok_ = true;
  const char* error_ = "";
};

// An empty wanted name, or one that starts with '*', matches whatever volume is mounted; otherwise
// the names must be equal, including case.
bool name_accepts(const char* wanted, const char* have) {
  return wanted[0] == 0 || wanted[0] == '*' || strcmp(wanted, have) == 0;
}

// Where a label check leaves its reason: the job's errmsg, or the device's
// when there is no job.
POOLMEM*& reason_buffer(DCR* dcr) { return dcr->jcr ? dcr->jcr->errmsg : dcr->dev->errmsg; }

void set_reason(DCR* dcr, const char* text) { pm_strcpy(reason_buffer(dcr), text); }

// Builds the reason, stores it and counts the mismatch against the job. It does not touch the
// block or the tape position: a caller that has read from the device passes the result on to
// label_check_failed, one that has not returns it directly.
int wrong_volume(DCR* dcr, const char* wanted) {
  DEVICE* dev = dcr->dev;
  POOL_MEM msg(PM_MESSAGE);
  Mmsg(msg.addr(), "Wrong Volume mounted on device %s: Wanted %s have %s\n", dev->print_name, wanted,
       dev->vol_label.VolumeName);
  set_reason(dcr, msg.c_str());
  SD_JCR* sjcr = sd_jcr(dcr->jcr);
  // Mismatches seen while the device is being polled are not counted. The counter is kept in the
  // job's record and is shared with the label type check in read_dev_volume_label, so both kinds
  // of failure add up.
  if (!dev->poll && sjcr) {
    if (sjcr->label_errors++ > MAX_LABEL_ERRORS) {
      Jmsg(dcr->jcr, MSG_FATAL, 0, "Too many tries: %s", msg.c_str());
    }
  }
  return VOL_NAME_ERROR;
}

// The ending of every failed label check but I/O failures and no media.
int label_check_failed(DCR* dcr, int result) {
  // The rejected bytes are dropped so that they are not taken for the job's data, and the rewind
  // puts the device back at the start for the next attempt. The rewind's own outcome is ignored,
  // because the reason for the failure has already been stored.
  empty_block(dcr->block);
  dcr->dev->rewind(dcr);
  return result;
}

int32_t job_label_stream(JCR* jcr) {
  SD_JCR* sjcr = sd_jcr(jcr);
  return sjcr ? sjcr->NumWriteVolumes : 0;
}

}  // namespace

// Opens the device if needed, then goes from the outside in: ANSI/IBM labels, first block, first
// record, label body, Id, version, label type and last the volume's name. The first check that
// fails decides the returned VOL_ code, and its text goes to the reason buffer. On success the
// label is in dev->vol_label, ST_LABEL is set and the block is empty.
int read_dev_volume_label(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  const char* VolName = dcr->VolumeName;
  bool have_ansi_label = false;
  POOL_MEM msg(PM_MESSAGE);

  if (!dev->is_open()) {
    if (dev->open(dcr, OPEN_READ_ONLY) < 0) {
      set_reason(dcr, dev->errmsg);
      return VOL_IO_FAILED;
    }
  }
  // A label read earlier is reused without any I/O, so just the names are compared and neither
  // block nor position changes. This is why code that gives up on a volume must clear ST_LABEL:
  // otherwise this branch would answer from the old label.
  if (dev->is_labeled()) {
    if (!name_accepts(VolName, dev->vol_label.VolumeName)) return wrong_volume(dcr, VolName);
    return VOL_OK;
  }

  dev->label_type = LABEL_NATIVE;
  // Whatever the device was ready for belonged to the previous state. With these flags cleared
  // first, the early returns below leave it neither labelled nor open to reads or appends.
  dev->clear_state(ST_LABEL | ST_APPEND | ST_READ);
  if (!dev->rewind(dcr)) {
    Mmsg(msg.addr(), "Couldn't rewind device %s: ERR=%s\n", dev->print_name, dev->errmsg);
    set_reason(dcr, msg.c_str());
    return VOL_NO_MEDIA;
  }
  // If reading stops before unser_volume_label replaces the label, this marker stands in place of
  // an Id left from an earlier volume.
  bstrncpy(dev->vol_label.Id, "**error**", sizeof(dev->vol_label.Id));

  int32_t res_label_type = dev->device ? dev->device->label_type : LABEL_NATIVE;
  // Either the catalog's or the device's label type can make ANSI/IBM labels mandatory, and then
  // any result but VOL_OK ends the check. With CAP_CHECKLABELS alone they are merely looked for,
  // and finding none is acceptable.
  bool ansi_required = dcr->VolCatInfo.LabelType != LABEL_NATIVE || res_label_type != LABEL_NATIVE;
  if (ansi_required || dev->has_cap(CAP_CHECKLABELS)) {
    int stat = dev_callbacks().read_ansi_ibm_label(dcr);
    if (ansi_required && stat != VOL_OK) return stat;
    if (stat == VOL_NAME_ERROR || stat == VOL_LABEL_ERROR) {
      wrong_volume(dcr, VolName);
      return label_check_failed(dcr, stat);
    }
    // After a successful probe the device stands behind the ANSI/IBM labels, where the native
    // label is expected. If there were none, the probe has still moved the medium, so it must be
    // rewound before the first block is read.
    if (stat == VOL_OK) {
      have_ansi_label = true;
    } else if (!dev->rewind(dcr)) {
      Mmsg(msg.addr(), "Couldn't rewind device %s: ERR=%s\n", dev->print_name, dev->errmsg);
      set_reason(dcr, msg.c_str());
      return VOL_NO_MEDIA;
    }
  }

  DEV_RECORD* record = new_record();
  bool ok = false;
  // Remembered to tell two kinds of failed read apart. If the count goes from 3 to 4, a block did
  // arrive but was rejected, so the volume counts as unlabelled; if it stays at 3 with no end of
  // file and no short block, the result is VOL_IO_FAILED.
  uint32_t bad_blocks = dcr->block->read_errors;
  // A short-block flag left from an earlier read would make a real read failure look like a blank
  // medium.
  dev->clear_state(ST_SHORT);
  if (!read_block_from_dev(dcr, false)) {
    // Only what was read can show the medium holds no label: an end of data,
    // a short or a foreign block. A read that failed tells nothing, and a
    // labelled volume must never be taken for a blank one.
    bool read_failed = !dev->at_eof() && !(dev->state & ST_SHORT) && dcr->block->read_errors == bad_blocks;
    if (read_failed) {
      Mmsg(msg.addr(), "Cannot read the label of the Volume on %s: ERR=%s", dev->print_name, dev->errmsg);
      free_record(record);
      set_reason(dcr, msg.c_str());
      return VOL_IO_FAILED;
    }
    Mmsg(msg.addr(), "Requested Volume \"%s\" on %s is not a Wyvorn labeled Volume, because: ERR=%s",
         VolName, dev->print_name, dev->errmsg);
  } else if (!read_record_from_block(dcr, dcr->block, record) || (record->state & REC_PARTIAL)) {
    Mmsg(msg.addr(), "Could not read Volume label from block.\n");
  } else if (!unser_volume_label(dev, record)) {
    Mmsg(msg.addr(), "Could not unserialize Volume label: ERR=%s\n", dev->errmsg);
  } else if (strcmp(dev->vol_label.Id, WyvornId) != 0 && strcmp(dev->vol_label.Id, OldWyvornId) != 0) {
    Mmsg(msg.addr(), "Volume Header Id bad: %s\n", dev->vol_label.Id);
  } else {
    ok = true;
  }
  free_record(record);

  // The failures that mean "no usable label here" meet at this point, whether the block, the
  // record, the body or the Id was at fault. The version and type checks further down are outside
  // the ignore_label_errors exception.
  if (!ok) {
    set_reason(dcr, msg.c_str());
    SD_JCR* sjcr = sd_jcr(jcr);
    // Reading past a label that cannot be read is for reading only: a
    // device opened for writing must never take such a volume as its own.
    bool for_reading = dev->openmode == OPEN_READ_ONLY;
    if (for_reading && (proceed_on_errors || (sjcr && sjcr->ignore_label_errors))) {
      // The job goes on as if the volume were labelled: the reason is reported as an error of the
      // job instead of being returned as a failed check.
      dev->set_state(ST_LABEL);
      Jmsg(jcr, MSG_ERROR, 0, "%s", msg.c_str());
      empty_block(dcr->block);
      return VOL_OK;
    }
    return label_check_failed(dcr, VOL_UNLABELED);
  }

  uint32_t ver = dev->vol_label.VerNum;
  if (ver != WyvornTapeVersion && ver != OldCompatibleWyvornTapeVersion1 &&
      ver != OldCompatibleWyvornTapeVersion2) {
    Mmsg(msg.addr(), "Volume on %s has wrong Wyvorn version. Wanted %d got %d\n", dev->print_name,
         (int)WyvornTapeVersion, (int)ver);
    set_reason(dcr, msg.c_str());
    return label_check_failed(dcr, VOL_VERSION_ERROR);
  }
  // LabelType is the record's FileIndex. unser_volume_label normally refuses other types itself,
  // but lets them through when proceed_on_errors is set, and this is where such a record is still
  // rejected.
  if (dev->vol_label.LabelType != PRE_LABEL && dev->vol_label.LabelType != VOL_LABEL) {
    Mmsg(msg.addr(), "Volume on %s has bad Wyvorn label type: %x\n", dev->print_name,
         (unsigned)dev->vol_label.LabelType);
    set_reason(dcr, msg.c_str());
    SD_JCR* sjcr = sd_jcr(jcr);
    if (!dev->poll && sjcr && sjcr->label_errors++ > MAX_LABEL_ERRORS) {
      Jmsg(jcr, MSG_FATAL, 0, "Too many tries: %s", msg.c_str());
    }
    return label_check_failed(dcr, VOL_LABEL_ERROR);
  }

  // Set before the name is compared, because the label itself is valid even when it is the wrong
  // volume. new_volume is likewise given the name found on the medium, not the one that was asked
  // for.
  dev->set_state(ST_LABEL);
  dev_callbacks().new_volume(dcr, dev->vol_label.VolumeName);
  if (!name_accepts(VolName, dev->vol_label.VolumeName)) {
    return label_check_failed(dcr, wrong_volume(dcr, VolName));
  }

  int stat = VOL_OK;
  if (!dev->has_cap(CAP_STREAM_DEVICE)) {
    // Callers read or append from the start of the volume; a volume that
    // cannot be rewound is not positioned as they expect.
    if (!dev->rewind(dcr)) {
      Mmsg(msg.addr(), "Couldn't rewind device %s: ERR=%s\n", dev->print_name, dev->errmsg);
      set_reason(dcr, msg.c_str());
      return VOL_NO_MEDIA;
    }
    // The rewind has put the ANSI/IBM labels in front of the device again, so they are read a
    // second time to get past them. A failure here becomes the result of the whole check.
    if (have_ansi_label) {
      int astat = dev_callbacks().read_ansi_ibm_label(dcr);
      if (astat != VOL_OK) stat = astat;
    }
  }
  // The block still holds the label record; callers expect to start with an empty one.
  empty_block(dcr->block);
  return stat;
}

// Prepares the label in memory only; the caller has to write the block to the device.
// dev->vol_label must be filled in beforehand, and whatever the block held is discarded.
bool write_volume_label_to_block(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  DEV_BLOCK* block = dcr->block;
  DEV_RECORD* rec = new_record();
  rec->data = check_pool_memory_size(rec->data, MAX_LABEL_BODY);
  empty_block(block);
  create_volume_label_record(dcr, rec);
  block->block_number = 0;
  bool ok = write_record_to_block(block, rec);
  if (!ok) {
    Jmsg(dcr->jcr, MSG_FATAL, 0, "Cannot write Volume label to block for device %s\n", dev->print_name);
  }
  free_record(rec);
  return ok;
}

// Works in a fixed order: set the names, open, rewind, truncate, build the label in memory, write
// ANSI/IBM labels, then write the label block and a file mark. The label made here is normally a
// PRE_LABEL, which rewrite_volume_label later turns into a VOL_LABEL. Failures go through
// bail_out, which forgets the half-made volume.
bool write_new_volume_label_to_dev(DCR* dcr, const char* VolName, const char* PoolName, bool relabel,
                                   bool dvdnow) {
  DEVICE* dev = dcr->dev;
  // Declared ahead of the first goto, since C++ does not allow a jump past an initialised
  // variable. It stays null until the record is made.
  DEV_RECORD* rec = nullptr;
  empty_block(dcr->block);

  // The volume name chooses the file a file device opens: the DCR names it
  // too, so the device cannot open one volume while labelling another.
  bstrncpy(dcr->VolumeName, VolName, sizeof(dcr->VolumeName));
  bstrncpy(dev->VolCatInfo.VolCatName, VolName, sizeof(dev->VolCatInfo.VolCatName));
  bstrncpy(dcr->VolCatInfo.VolCatName, VolName, sizeof(dcr->VolCatInfo.VolCatName));

  if (relabel) {
    // Relabelling empties the old volume before anything new is written. The name is set again
    // after close_part, so the open below finds the new name whatever closing left there.
    if (!dev->is_open() && dev->open(dcr, OPEN_READ_WRITE) < 0) goto bail_out;
    if (!dev->truncate(dcr)) goto bail_out;
    dev->close_part(dcr);
    bstrncpy(dev->VolCatInfo.VolCatName, VolName, sizeof(dev->VolCatInfo.VolCatName));
  }

  // A volume file is made here when it does not exist yet; opening it first
  // without creating would only report its absence.
  if (dev->open(dcr, dev->is_file() ? CREATE_READ_WRITE : OPEN_READ_WRITE) < 0) {
    // For a tape or a file the first failed open is final: a file was already opened with
    // creation. Other kinds of device get a second attempt that may create the volume.
    if (dev->is_tape() || dev->is_file() || dev->open(dcr, CREATE_READ_WRITE) < 0) {
      if (dev->is_open()) dev->rewind(dcr);
      goto bail_out;
    }
  }
  // Never a label after a failed rewind, -p or not: it would land in the
  // middle of whatever the medium holds.
  if (!dev->rewind(dcr)) {
    Dmsg(100, "Bad status on %s from rewind: ERR=%s\n", dev->print_name, dev->errmsg);
    goto bail_out;
  }
  // A label starts a volume file afresh: whatever an old file held after it
  // would be read as this volume's data (and fail the size check later).
  if (dev->is_file() && !relabel && !dev->truncate(dcr)) {
    Dmsg(100, "Bad status on %s from truncate: ERR=%s\n", dev->print_name, dev->errmsg);
    goto bail_out;
  }

  create_volume_label(dev, VolName, PoolName, dvdnow);
  // The ANSI/IBM labels before the volume label end with a file mark, which
  // only a device open for appending writes.
  dev->set_state(ST_APPEND);

  // Where the device already carries a non-native label type, the existing ANSI/IBM labels are
  // read to get past them and check them, not written anew. Otherwise write_ansi_ibm_labels is
  // asked to put them in front.
  if (dev->label_type != LABEL_NATIVE) {
    if (dev_callbacks().read_ansi_ibm_label(dcr) != VOL_OK) {
      dev->rewind(dcr);
      goto bail_out;
    }
  } else if (!write_ansi_ibm_labels(dcr, ANSI_VOL_LABEL, VolName)) {
    goto bail_out;
  }

  rec = new_record();
  rec->data = check_pool_memory_size(rec->data, MAX_LABEL_BODY);
  create_volume_label_record(dcr, rec);
  // Replaces the volume count that create_volume_label_record stores in Stream. That count belongs
  // to labels written for a running job.
  rec->Stream = 0;
  dev->set_state(ST_APPEND);
  dcr->block->block_number = 0;
  if (!write_record_to_block(dcr->block, rec)) {
    Dmsg(100, "Bad Label write on %s: ERR=%s\n", dev->print_name, dev->errmsg);
    goto bail_out;
  }
  if (!write_block_to_dev(dcr)) {
    Dmsg(100, "Bad Label write on %s: ERR=%s\n", dev->print_name, dev->errmsg);
    goto bail_out;
  }
  if (dev->is_dvd() && dvdnow && !dev_callbacks().dvd_write_part(dcr)) {
    Dmsg(100, "Bad DVD write on %s: ERR=%s\n", dev->print_name, dev->errmsg);
    goto bail_out;
  }
  if (dev->weof(1)) {
    dev->set_state(ST_LABEL);
    write_ansi_ibm_labels(dcr, ANSI_EOF_LABEL, dev->vol_label.VolumeName);
  }
  free_record(rec);
  dev_callbacks().new_volume(dcr, VolName);
  // Appending was enabled just for the label writes; the device is handed back without it.
  dev->clear_state(ST_APPEND);
  return true;

// Clearing the label and ST_LABEL matters as much as freeing the record: create_volume_label has
// already set both, and read_dev_volume_label would otherwise accept the failed volume without
// reading it.
bail_out:
  free_record(rec);
  dev_callbacks().free_volume(dev);
  dev->vol_label = Volume_Label{};
  dev->clear_state(ST_APPEND | ST_LABEL);
  return false;
}

// Used for the first write to a prelabelled volume and, with recycle, for starting a used one
// again. The label is built in the block before the medium is touched, then written at the start,
// and the catalog counters are reset and sent last. dev->vol_label must already hold the volume's
// label.
bool rewrite_volume_label(DCR* dcr, bool recycle) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;

  if (dev->open(dcr, OPEN_READ_WRITE) < 0) return false;
  dev->set_state(ST_APPEND);
  // create_volume_label_record copies this type into the record's FileIndex, so it has to change
  // before the block is built.
  dev->vol_label.LabelType = VOL_LABEL;
  if (!write_volume_label_to_block(dcr)) return false;
  dev->VolCatInfo.VolCatBytes = 0;

  // A stream device cannot be rewound, so nothing is written here for it and the label stays in
  // the block.
  if (!dev->has_cap(CAP_STREAM_DEVICE)) {
    if (!dev->rewind(dcr)) {
      Jmsg(jcr, MSG_FATAL, 0, "Rewind error on device %s: ERR=%s\n", dev->print_name, dev->errmsg);
      return false;
    }
    // The truncated volume is opened again, and ST_APPEND is set once more because the flag set at
    // the top preceded that new open. The label waiting in the block is written afterwards.
    if (recycle) {
      if (!dev->truncate(dcr)) {
        Jmsg(jcr, MSG_FATAL, 0, "Truncate error on device %s: ERR=%s\n", dev->print_name, dev->errmsg);
        return false;
      }
      if (dev->open(dcr, OPEN_READ_WRITE) < 0) {
        Jmsg(jcr, MSG_FATAL, 0, "Failed to re-open DVD after truncate on device %s: ERR=%s\n",
             dev->print_name, dev->errmsg);
        return false;
      }
      dev->set_state(ST_APPEND);
    }
    if (dev->label_type != LABEL_NATIVE) {
      if (dev_callbacks().read_ansi_ibm_label(dcr) != VOL_OK) {
        dev->rewind(dcr);
        return false;
      }
    } else if (!write_ansi_ibm_labels(dcr, ANSI_VOL_LABEL, dev->vol_label.VolumeName)) {
      return false;
    }
    if (!write_block_to_dev(dcr)) {
      Jmsg(jcr, MSG_ERROR, 0, "Unable to write device %s: ERR=%s\n", dev->print_name, dev->errmsg);
      return false;
    }
  }

  dev->set_state(ST_LABEL);
  VOL_CATALOG_INFO& vci = dev->VolCatInfo;
  // These are reset after the label write, while VolCatBytes was cleared before it, so bytes that
  // the write itself counts are kept.
  vci.VolCatJobs = vci.VolCatFiles = vci.VolCatErrors = vci.VolCatBlocks = 0;
  vci.VolCatRBytes = 0;
  // A recycled volume keeps its history: 4 mounts and 1 recycle become 5 and 2. A prelabelled one
  // starts at 1 mount, 0 recycles, 1 write and 1 read.
  if (recycle) {
    vci.VolCatMounts++;
    vci.VolCatRecycles++;
  } else {
    vci.VolCatMounts = 1;
    vci.VolCatRecycles = 0;
    vci.VolCatWrites = 1;
    vci.VolCatReads = 1;
  }
  bstrncpy(vci.VolCatStatus, "Append", sizeof(vci.VolCatStatus));
  // When the catalog update fails the function returns false, but the label already on the medium
  // and ST_LABEL are not undone.
  if (!dev_callbacks().dir_update_volume_info(dcr, true)) return false;
  if (recycle) {
    Jmsg(jcr, MSG_INFO, 0, "Recycled volume \"%s\" on device %s, all previous data lost.\n",
         dcr->VolumeName, dev->print_name);
  } else {
    Jmsg(jcr, MSG_INFO, 0, "Wrote label to prelabeled Volume \"%s\" on device %s\n", dcr->VolumeName,
         dev->print_name);
  }
  return true;
}

// Fills dev->vol_label in memory and writes nothing. The device's old volume is released before
// its label is overwritten. A null volume, pool or media type becomes an empty string.
void create_volume_label(DEVICE* dev, const char* VolName, const char* PoolName, bool dvdnow) {
  dev_callbacks().free_volume(dev);
  Volume_Label& vl = dev->vol_label;
  vl = Volume_Label{};
  bstrncpy(vl.Id, WyvornId, sizeof(vl.Id));
  vl.VerNum = WyvornTapeVersion;
  // PRE_LABEL marks a volume that has been labelled but not yet used by a job. A DVD labelled with
  // dvdnow gets VOL_LABEL at once.
  vl.LabelType = (dev->is_dvd() && dvdnow) ? VOL_LABEL : PRE_LABEL;
  bstrncpy(vl.VolumeName, VolName ? VolName : "", sizeof(vl.VolumeName));
  bstrncpy(vl.PoolName, PoolName ? PoolName : "", sizeof(vl.PoolName));
  bstrncpy(vl.MediaType, dev->device && dev->device->media_type ? dev->device->media_type : "",
           sizeof(vl.MediaType));
  bstrncpy(vl.PoolType, "Backup", sizeof(vl.PoolType));
  vl.label_btime = now_btime();
  // The floating-point dates belong to label versions below 11; this label uses label_btime.
  vl.label_date = vl.label_time = 0;
  if (gethostname(vl.HostName, sizeof(vl.HostName)) != 0) {
    vl.HostName[0] = 0;
  } else {
    // POSIX does not promise a terminator when the host name is cut to fit, so one is forced.
    vl.HostName[sizeof(vl.HostName) - 1] = 0;
  }
  bstrncpy(vl.LabelProg, my_name, sizeof(vl.LabelProg));
  snprintf(vl.ProgVersion, sizeof(vl.ProgVersion), "Ver. %s %s", LABEL_PROG_VERSION, LABEL_PROG_RELEASE);
  snprintf(vl.ProgDate, sizeof(vl.ProgDate), "Build %s %s", __DATE__, __TIME__);
  dev->set_state(ST_LABEL);
}

// The order and width of the fields are the format on the volume: unser_volume_label reads them
// back in this same order, and a change on one side alone makes existing volumes unreadable. It
// also updates the write times in dev->vol_label.
void create_volume_label_record(DCR* dcr, DEV_RECORD* rec) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  Volume_Label& vl = dev->vol_label;
  rec->data = check_pool_memory_size(rec->data, MAX_LABEL_BODY);
  BodyWriter w(rec->data);
  w.str(vl.Id, sizeof(vl.Id));
  w.u32(vl.VerNum);
  // The layout follows the label's own version, not the program's, so an older label that is
  // rewritten keeps its older form. Both forms put two 8-byte values here.
  if (vl.VerNum >= 11) {
    w.btime(vl.label_btime);
    vl.write_btime = now_btime();
    w.btime(vl.write_btime);
    vl.write_date = 0;
    vl.write_time = 0;
  } else {
    w.f64(vl.label_date);
    w.f64(vl.label_time);
    // An older label's write time as a Julian day and a day fraction.
    double now = (double)time(nullptr);
    // Day 2440588 is 1 January 1970. For 129600 seconds, a day and a half, the date is 2440589 and
    // the fraction 0.5. julian_to_civil does the reverse when the label is dumped.
    vl.write_date = std::floor(now / 86400.0) + 2440588.0;
    vl.write_time = std::fmod(now, 86400.0) / 86400.0;
  }
  w.f64(vl.write_date);
  w.f64(vl.write_time);
  w.str(vl.VolumeName, sizeof(vl.VolumeName));
  w.str(vl.PrevVolumeName, sizeof(vl.PrevVolumeName));
  w.str(vl.PoolName, sizeof(vl.PoolName));
  w.str(vl.PoolType, sizeof(vl.PoolType));
  w.str(vl.MediaType, sizeof(vl.MediaType));
  w.str(vl.HostName, sizeof(vl.HostName));
  w.str(vl.LabelProg, sizeof(vl.LabelProg));
  w.str(vl.ProgVersion, sizeof(vl.ProgVersion));
  w.str(vl.ProgDate, sizeof(vl.ProgDate));
  rec->data_len = w.length();
  // The label type travels in FileIndex and not in the body, which is how readers recognise a
  // label record before parsing it.
  rec->FileIndex = vl.LabelType;
  rec->VolSessionId = jcr ? jcr->VolSessionId : 0;
  rec->VolSessionTime = jcr ? jcr->VolSessionTime : 0;
  rec->Stream = job_label_stream(jcr);
}

// Parses into a local copy and assigns it at the end, so after a false return dev->vol_label is as
// it was and dev->errmsg tells why.
bool unser_volume_label(DEVICE* dev, DEV_RECORD* rec) {
  char buf1[30], buf2[30];
  if (rec->FileIndex != VOL_LABEL && rec->FileIndex != PRE_LABEL) {
    Mmsg(dev->errmsg, "Expecting Volume Label, got FI=%s Stream=%s len=%d\n", FI_to_ascii(buf1, rec->FileIndex),
         stream_to_ascii(buf2, rec->Stream, rec->FileIndex), rec->data_len);
    // With proceed_on_errors the record is parsed although its type is wrong, and the odd type is
    // kept in LabelType for the caller to judge.
    if (!proceed_on_errors) return false;
  }
  if (rec->data_len > MAX_LABEL_BODY) {
    Mmsg(dev->errmsg, "Volume label of %u bytes is longer than %u bytes.\n", rec->data_len, MAX_LABEL_BODY);
    return false;
  }
  Volume_Label vl{};
  vl.LabelType = rec->FileIndex;
  vl.LabelSize = rec->data_len;
  BodyReader r(rec->data, rec->data_len);
  r.str(vl.Id, sizeof(vl.Id));
  vl.VerNum = r.u32();
  // If the version itself could not be read it is 0 and the older branch runs, which does no harm:
  // the reads after a failure return zero and ok() is tested before the label is kept.
  if (vl.VerNum >= 11) {
    vl.label_btime = r.btime();
    vl.write_btime = r.btime();
  } else {
    vl.label_date = r.f64();
    vl.label_time = r.f64();
  }
  vl.write_date = r.f64();
  vl.write_time = r.f64();
  r.str(vl.VolumeName, sizeof(vl.VolumeName));
  r.str(vl.PrevVolumeName, sizeof(vl.PrevVolumeName));
  r.str(vl.PoolName, sizeof(vl.PoolName));
  r.str(vl.PoolType, sizeof(vl.PoolType));
  r.str(vl.MediaType, sizeof(vl.MediaType));
  r.str(vl.HostName, sizeof(vl.HostName));
  r.str(vl.LabelProg, sizeof(vl.LabelProg));
  r.str(vl.ProgVersion, sizeof(vl.ProgVersion));
  r.str(vl.ProgDate, sizeof(vl.ProgDate));
  if (!r.ok()) {
    Mmsg(dev->errmsg, "Bad Volume label on device %s: %s.\n", dev->print_name, r.error());
    return false;
  }
  dev->vol_label = vl;
  return true;
}

// Start and end labels share one body, and an end label has the job's totals appended. For an end
// label, dcr's block and file positions must be set first, as write_session_label does. Without a
// job the job fields are zero or empty.
void create_session_label(DCR* dcr, DEV_RECORD* rec, int label) {
  JCR* jcr = dcr->jcr;
  SD_JCR* sjcr = sd_jcr(jcr);
  rec->VolSessionId = jcr ? jcr->VolSessionId : 0;
  rec->VolSessionTime = jcr ? jcr->VolSessionTime : 0;
  rec->Stream = jcr ? (int32_t)jcr->JobId : 0;
  rec->FileIndex = label;
  rec->data = check_pool_memory_size(rec->data, MAX_LABEL_BODY);
  BodyWriter w(rec->data);
  w.str(WyvornId, 32);
  w.u32(WyvornTapeVersion);
  w.u32(jcr ? jcr->JobId : 0);
  w.btime(now_btime());
  // Holds the place of write_time, which unser_session_label reads for every version, although the
  // btime above already carries the full time.
  w.f64(0);
  w.str(dcr->pool_name, MAX_NAME_LENGTH);
  w.str(dcr->pool_type, MAX_NAME_LENGTH);
  w.str(sjcr ? sjcr->job_name : "", MAX_NAME_LENGTH);
  w.str(jcr && jcr->client_name ? jcr->client_name : "", MAX_NAME_LENGTH);
  w.str(jcr ? jcr->Job : "", MAX_NAME_LENGTH);
  w.str(sjcr ? sjcr->fileset_name : "", MAX_NAME_LENGTH);
  w.u32(jcr ? (uint32_t)jcr->JobType : 0);
  w.u32(jcr ? (uint32_t)jcr->JobLevel : 0);
  w.str(sjcr ? sjcr->fileset_md5 : "", MAX_NAME_LENGTH);
  if (label == EOS_LABEL) {
    w.u32(jcr ? jcr->JobFiles : 0);
    w.u64(jcr ? jcr->JobBytes : 0);
    w.u32(dcr->StartBlock);
    w.u32(dcr->EndBlock);
    w.u32(dcr->StartFile);
    w.u32(dcr->EndFile);
    w.u32(jcr ? jcr->JobErrors : 0);
    w.u32(jcr ? (uint32_t)jcr->JobStatus : 0);
  }
  rec->data_len = w.length();
}

// Adds the label to the job's current block; it reaches the device when that block is written.
// Fails with a fatal job message if the block is full and cannot be flushed, or the record cannot
// be added.
bool write_session_label(DCR* dcr, int label) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  // Saved because an end label overwrites both values below, and in one case they must be put
  // back.
  const uint32_t range_end_block = dcr->EndBlock;
  const uint32_t range_end_file = dcr->EndFile;
  switch (label) {
    case SOS_LABEL:
      set_start_position(dcr);
      break;
    case EOS_LABEL:
      if (dev->is_tape()) {
        dcr->EndBlock = dev->EndBlock;
        dcr->EndFile = dev->EndFile;
      } else {
        // Off tape, a position is a 64-bit byte address split over the two 32-bit fields. An
        // address of 5368709120 gives EndFile 1 and EndBlock 1073741824.
        dcr->EndBlock = (uint32_t)dev->file_addr;
        dcr->EndFile = (uint32_t)(dev->file_addr >> 32);
      }
      break;
    default:
      Jmsg(jcr, MSG_ABORT, 0, "Bad session label = %d\n", label);
      return false;
  }
  DEV_RECORD* rec = new_record();
  // Must come before the range is restored: the body has to carry the label's own end position,
  // which is in dcr just until then.
  create_session_label(dcr, rec, label);
  if (label == EOS_LABEL && (dcr->volume_changed || dcr->file_changed)) {
    // Another job changed the volume (or file) since this job last wrote:
    // its JobMedia range still ends on the last one and is sent with the
    // next block, so the label's position must not become the range's end.
    dcr->EndBlock = range_end_block;
    dcr->EndFile = range_end_file;
  }
  rec->FileIndex = label;
  bool ok = true;
  // A label is not split across blocks: when it does not fit in what is left, the current block is
  // written out and the label goes into the emptied one.
  if (!can_write_record_to_block(dcr->block, rec)) ok = write_block_to_device(dcr);
  if (ok) ok = write_record_to_block(dcr->block, rec);
  if (!ok) {
    Jmsg(jcr, MSG_FATAL, 0, "Error writing Session label to %s: %s\n", dev->VolCatInfo.VolCatName,
         strerror(dev->dev_errno));
  }
  free_record(rec);
  return ok;
}

// Reads what create_session_label writes, plus older layouts. rec->FileIndex must be set, as it
// decides whether totals follow. *label is assigned only on success.
bool unser_session_label(Session_Label* label, DEV_RECORD* rec) {
  if (rec->data_len > MAX_LABEL_BODY) return false;
  Session_Label sl{};
  BodyReader r(rec->data, rec->data_len);
  r.str(sl.Id, sizeof(sl.Id));
  sl.VerNum = r.u32();
  sl.JobId = r.u32();
  if (sl.VerNum >= 11) {
    sl.write_btime = r.btime();
  } else {
    sl.write_date = r.f64();
  }
  sl.write_time = r.f64();
  r.str(sl.PoolName, sizeof(sl.PoolName));
  r.str(sl.PoolType, sizeof(sl.PoolType));
  r.str(sl.JobName, sizeof(sl.JobName));
  r.str(sl.ClientName, sizeof(sl.ClientName));
  // Fields came with later versions, so reading one that is absent would shift the rest. A version
  // 10 end label has the job and file set names, type and level but no MD5, and its missing status
  // is taken as 'T'; a version 9 label goes straight from the client name to the totals.
  if (sl.VerNum >= 10) {
    r.str(sl.Job, sizeof(sl.Job));
    r.str(sl.FileSetName, sizeof(sl.FileSetName));
    sl.JobType = r.u32();
    sl.JobLevel = r.u32();
  }
  if (sl.VerNum >= 11) r.str(sl.FileSetMD5, sizeof(sl.FileSetMD5));
  if (rec->FileIndex == EOS_LABEL) {
    sl.JobFiles = r.u32();
    sl.JobBytes = r.u64();
    sl.StartBlock = r.u32();
    sl.EndBlock = r.u32();
    sl.StartFile = r.u32();
    sl.EndFile = r.u32();
    sl.JobErrors = r.u32();
    sl.JobStatus = sl.VerNum >= 11 ? r.u32() : (uint32_t)'T';
  }
  if (!r.ok()) return false;
  *label = sl;
  return true;
}

namespace {

// buf needs 30 bytes and is used just for an unknown type, so the result is valid only as long as
// buf is.
const char* label_type_name(int type, char* buf) {
  switch (type) {
    case PRE_LABEL: return "PRE_LABEL";
    case VOL_LABEL: return "VOL_LABEL";
    case EOM_LABEL: return "EOM_LABEL";
    case SOS_LABEL: return "SOS_LABEL";
    case EOS_LABEL: return "EOS_LABEL";
    default:
      snprintf(buf, 30, "Unknown %d", type);
      return buf;
  }
}

// A Julian day number and day fraction as calendar date and time.
void julian_to_civil(double jd, double frac, int* y, int* m, int* d, int* hh, int* mm) {
  // The floats come from the volume: anything outside a calendar's range
  // prints as day 0 rather than overflowing the conversion.
  if (!(jd >= 0 && jd < 1e8)) jd = 0;
  // Written as a negated range test so that a NaN, which fails both comparisons, is also replaced
  // by 0.
  if (!(frac >= 0 && frac < 1)) frac = 0;
  long z = (long)jd;
  long a = z;
  // From day 2299161, 15 October 1582, the Gregorian calendar applies and the skipped century leap
  // days are added back. For 2440588, alpha is 15 and a is 2440601; then b is 2442125, c 6685, dd
  // 2441696 and e 14, which gives 1 January 1970.
  if (z >= 2299161) {
    long alpha = (long)((z - 1867216.25) / 36524.25);
    a = z + 1 + alpha - alpha / 4;
  }
  long b = a + 1524;
  long c = (long)((b - 122.1) / 365.25);
  long dd = (long)(365.25 * c);
  long e = (long)((b - dd) / 30.6001);
  *d = (int)(b - dd - (long)(30.6001 * e));
  *m = (int)(e < 14 ? e - 1 : e - 13);
  *y = (int)(*m > 2 ? c - 4716 : c - 4715);
  // Seconds are dropped. A fraction of 0.5 is 720 minutes, or 12:00.
  long minutes = (long)(frac * 24 * 60);
  *hh = (int)(minutes / 60);
  *mm = (int)(minutes % 60);
}

// A btime from the volume as local date text; "unknown" when out of range.
void btime_text(btime_t bt, char* dt, size_t size) {
  time_t t = (time_t)(bt / 1000000);
  struct tm tm;
  // The broken-down time is not used further: the call serves to find out whether the value, which
  // comes from the volume, can be expressed as a date before bstrftime formats it.
  if (!localtime_r(&t, &tm)) {
    snprintf(dt, size, "unknown");
    return;
  }
  bstrftime(dt, (int)size, (utime_t)t);
}

// fmt must contain exactly one %s, which receives the date text.
void print_btime(const char* fmt, btime_t bt) {
  char dt[50];
  btime_text(bt, dt, sizeof(dt));
  Pmsg(-1, fmt, dt);
}

}  // namespace

// Prints the label held in memory without reading the device. Versions below 11 have their date as
// Julian floats and so take the other path at the end.
void dump_volume_label(DEVICE* dev) {
  Volume_Label& vl = dev->vol_label;
  char buf[30];
  if (vl.LabelType == EOT_LABEL) return;
  Pmsg(-1,
       "\nVolume Label:\nId                : %sVerNo             : %d\nVolName           : %s\n"
       "PrevVolName       : %s\nVolFile           : %d\nLabelType         : %s\nLabelSize         : %d\n"
       "PoolName          : %s\nMediaType         : %s\nPoolType          : %s\nHostName          : %s\n",
       vl.Id, vl.VerNum, vl.VolumeName, vl.PrevVolumeName, dev->file, label_type_name(vl.LabelType, buf),
       vl.LabelSize, vl.PoolName, vl.MediaType, vl.PoolType, vl.HostName);
  if (vl.VerNum >= 11) {
    print_btime("Date label written: %s\n", vl.label_btime);
  } else {
    int y, m, d, hh, mm;
    julian_to_civil(vl.label_date, vl.label_time, &y, &m, &d, &hh, &mm);
    Pmsg(-1, "Date label written: %04d-%02d-%02d at %02d:%02d\n", y, m, d, hh, mm);
  }
}

void dump_session_label(DEV_RECORD* rec, const char* type) {
  Session_Label label;
  // One buffer per number, because the edited texts are all arguments of a single print call and a
  // shared buffer would show the last one everywhere.
  char ec1[50], ec2[50], ec3[50], ec4[50], ec5[50], ec6[50], ec7[50];
  if (!unser_session_label(&label, rec)) {
    Pmsg(-1, "\n%s Record: unreadable session label\n", type);
    return;
  }
  Pmsg(-1,
       "\n%s Record:\nJobId             : %d\nVerNum            : %d\nPoolName          : %s\n"
       "PoolType          : %s\nJobName           : %s\nClientName        : %s\n",
       type, label.JobId, label.VerNum, label.PoolName, label.PoolType, label.JobName, label.ClientName);
  if (label.VerNum > 9) {
    Pmsg(-1, "Job (unique name) : %s\nFileSet           : %s\nJobType           : %c\nJobLevel          : %c\n",
         label.Job, label.FileSetName, label.JobType, label.JobLevel);
  }
  if (rec->FileIndex == EOS_LABEL) {
    Pmsg(-1,
         "JobFiles          : %s\nJobBytes          : %s\nStartBlock        : %s\nEndBlock          : %s\n"
         "StartFile         : %s\nEndFile           : %s\nJobErrors         : %s\nJobStatus         : %c\n",
         edit_uint64_with_commas(label.JobFiles, ec1), edit_uint64_with_commas(label.JobBytes, ec2),
         edit_uint64_with_commas(label.StartBlock, ec3), edit_uint64_with_commas(label.EndBlock, ec4),
         edit_uint64_with_commas(label.StartFile, ec5), edit_uint64_with_commas(label.EndFile, ec6),
         edit_uint64_with_commas(label.JobErrors, ec7), label.JobStatus);
  }
  if (label.VerNum >= 11) {
    print_btime("Date written      : %s\n", label.write_btime);
  } else {
    int y, m, d, hh, mm;
    julian_to_civil(label.write_date, label.write_time, &y, &m, &d, &hh, &mm);
    Pmsg(-1, "Date written      : %04d-%02d-%02d at %02d:%02d\n", y, m, d, hh, mm);
  }
}

// Chooses between a full dump and a one-line summary by the label type in FileIndex. A record with
// FileIndex, session id and session time all zero prints nothing.
void dump_label_record(DEVICE* dev, DEV_RECORD* rec, bool verbose) {
  if (rec->FileIndex == 0 && rec->VolSessionId == 0 && rec->VolSessionTime == 0) return;
  const char* type;
  switch (rec->FileIndex) {
    case PRE_LABEL: type = "Fresh Volume"; break;
    case VOL_LABEL: type = "Volume"; break;
    case EOM_LABEL: type = "End of Media"; break;
    case SOS_LABEL: type = "Begin Job Session"; break;
    case EOS_LABEL: type = "End Job Session"; break;
    case EOT_LABEL: type = "End of Tape"; break;
    default: type = "Unknown"; break;
  }
  if (verbose) {
    switch (rec->FileIndex) {
      case PRE_LABEL:
      case VOL_LABEL:
        // This has a side effect: a readable label replaces dev->vol_label, so after a verbose
        // dump the device describes the label just printed. An unreadable one prints nothing here.
        if (unser_volume_label(dev, rec)) dump_volume_label(dev);
        return;
      case SOS_LABEL:
      case EOS_LABEL:
        dump_session_label(rec, type);
        return;
      case EOT_LABEL:
        Pmsg(-1, "End of physical tape.\n");
        return;
      default:
        Pmsg(-1, "%s Record: File:blk=%u:%u SessId=%d SessTime=%d JobId=%d DataLen=%d\n", type, dev->file,
             dev->block_num, rec->VolSessionId, rec->VolSessionTime, rec->Stream, rec->data_len);
        return;
    }
  }
  Session_Label label;
  char ec1[50], ec2[50], dt[50];
  switch (rec->FileIndex) {
    case SOS_LABEL:
    case EOS_LABEL:
      // The first line comes from the record header alone, so it appears even when the body cannot
      // be read and the details below are skipped.
      Pmsg(-1, "%s Record: File:blk=%u:%u SessId=%d SessTime=%d JobId=%d\n", type, dev->file,
           dev->block_num, rec->VolSessionId, rec->VolSessionTime, rec->Stream);
      if (!unser_session_label(&label, rec)) return;
      btime_text(label.write_btime, dt, sizeof(dt));
      if (rec->FileIndex == SOS_LABEL) {
        Pmsg(-1, "   Job=%s Date=%s Level=%c Type=%c\n", label.Job, dt, label.JobLevel, label.JobType);
      } else {
        Pmsg(-1, "   Date=%s Level=%c Type=%c Files=%s Bytes=%s Errors=%d Status=%c\n", dt, label.JobLevel,
             label.JobType, edit_uint64_with_commas(label.JobFiles, ec1),
             edit_uint64_with_commas(label.JobBytes, ec2), label.JobErrors, label.JobStatus);
      }
      return;
    case EOT_LABEL:
      return;
    default:
      Pmsg(-1, "%s Record: File:blk=%u:%u SessId=%d SessTime=%d JobId=%d DataLen=%d\n", type, dev->file,
           dev->block_num, rec->VolSessionId, rec->VolSessionTime, rec->Stream, rec->data_len);
      return;
  }
}
