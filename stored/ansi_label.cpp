// ANSI and IBM tape labels: building, writing and reading the 80-byte
// records, and the ASCII/EBCDIC translation tables.
#include "stored/ansi_label.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/berrno.h"
#include "lib/label_types.h"
#include "lib/message.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/label.h"
#include "stored/tape_io.h"

namespace {

const unsigned char to_ebcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x5A, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x6A, 0xD0, 0xA1, 0x07,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x15, 0x06, 0x17, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x09, 0x0A, 0x1B,
    0x30, 0x31, 0x1A, 0x33, 0x34, 0x35, 0x36, 0x08, 0x38, 0x39, 0x3A, 0x3B, 0x04, 0x14, 0x3E, 0xE1,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x80, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,
    0x9F, 0xA0, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xDA, 0xDB,
    0xDC, 0xDD, 0xDE, 0xDF, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// The exact inverse of to_ebcdic.
const unsigned char to_ascii[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0x5B, 0x2E, 0x3C, 0x28, 0x2B, 0x21,
    0x26, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0x5D, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xC3, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
    0xCA, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    0xD1, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
    0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3,
    0x5C, 0x9F, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

constexpr size_t kMaxAnsiName = 6;

// Copies `text` into `field` of `len` bytes; the rest stays blank.
void put(char* rec, size_t off, size_t len, const char* text) {
  size_t n = std::min(len, strlen(text));
  memcpy(rec + off, text, n);
}

// " YYDDD": the year minus 2000 and the day of the year counted from 001,
// as the ANSI standard counts it.
void put_date(char* rec, size_t off, time_t when) {
  struct tm tm;
  gmtime_r(&when, &tm);
  char buf[16];
  snprintf(buf, sizeof(buf), " %02d%03d", (tm.tm_year + 1900 - 2000) % 100, tm.tm_yday + 1);
  put(rec, off, 6, buf);
}

// Where a label check leaves its reason: the job's errmsg, or the device's
// when there is no job.
void set_reason(DCR* dcr, const char* fmt, const char* a = "", const char* b = "") {
  POOLMEM*& buf = dcr->jcr ? dcr->jcr->errmsg : dcr->dev->errmsg;
  Mmsg(buf, fmt, a, b);
}

// The label type the DCR's volume gets: the Device resource's, else the
// catalog's.
int wanted_label_type(DCR* dcr) {
  DEVRES* res = dcr->device ? dcr->device : dcr->dev->device;
  int type = res ? res->label_type : LABEL_NATIVE;
  return type == LABEL_NATIVE ? dcr->VolCatInfo.LabelType : type;
}

// Result of writing one label record.
enum WriteResult { WR_OK, WR_SHORT, WR_EOM, WR_ERROR };

WriteResult write_record(DEVICE* dev, const char* rec) {
  int n = tape_write(dev->fd, rec, ANSI_LABEL_LEN);
  if (n == (int)ANSI_LABEL_LEN) return WR_OK;
  if (n >= 0) return WR_SHORT;
  int err = errno;
  dev->clrerror(-1);
  if (dev->dev_errno == 0) dev->dev_errno = err ? err : ENOSPC;
  return dev->dev_errno == ENOSPC ? WR_EOM : WR_ERROR;
}

bool write_mark(DCR* dcr) {
  if (dcr->dev->weof(1)) return true;
  Jmsg(dcr->jcr, MSG_FATAL, 0, "Error writing EOF to tape. ERR=%s", dcr->dev->errmsg);
  return false;
}

// One record read from the tape: its length after a file mark is 0.
enum ReadResult { RD_RECORD, RD_MARK, RD_ERROR, RD_INSANE };

ReadResult read_record(DCR* dcr, std::vector<char>& buf, int& len) {
  DEVICE* dev = dcr->dev;
  do {
    errno = 0;
    len = tape_read(dev->fd, buf.data(), (unsigned)buf.size());
  } while (len < 0 && errno == EINTR);
  if (len < 0) {
    int err = errno;
    dev->clrerror(-1);
    POOLMEM*& reason = dcr->jcr ? dcr->jcr->errmsg : dev->errmsg;
    Mmsg(reason, "Read error on device %s in ANSI label. ERR=%s\n", dev->dev_name, strerror(err));
    Jmsg(dcr->jcr, MSG_ERROR, 0, "%s", reason);
    if (err != EIO) dev->VolCatInfo.VolCatErrors++;  // clrerror counts EIO itself
    return RD_ERROR;
  }
  if (len == 0) {
    if (dev->at_eof()) {
      dev->set_ateot();
      set_reason(dcr, "Insane! End of tape while reading ANSI label.\n");
      return RD_INSANE;
    }
    dev->set_ateof();
    return RD_MARK;
  }
  dev->clear_state(ST_EOF);
  return RD_RECORD;
}

// Whether the record read is an 80-byte label beginning with `id`; an IBM
// record is translated in place first.
bool is_label(std::vector<char>& buf, int len, int label_type, const char* id) {
  if (len != (int)ANSI_LABEL_LEN) return false;
  if (label_type == LABEL_IBM) ebcdic_to_ascii(buf.data(), buf.data(), ANSI_LABEL_LEN);
  return memcmp(buf.data(), id, strlen(id)) == 0;
}

// The VOL1 name field up to its first blank.
void found_name(const char* rec, char* out) {
  size_t n = 0;
  while (n < kMaxAnsiName && rec[4 + n] != ' ') n++;
  memcpy(out, rec + 4, n);
  out[n] = 0;
}

}  // namespace

void ascii_to_ebcdic(char* dst, const char* src, size_t count) {
  for (size_t i = 0; i < count; i++) dst[i] = (char)to_ebcdic[(unsigned char)src[i]];
}

void ebcdic_to_ascii(char* dst, const char* src, size_t count) {
  for (size_t i = 0; i < count; i++) dst[i] = (char)to_ascii[(unsigned char)src[i]];
}

bool is_ansi_ibm_label_record(const char* buf, int len) {
  if (len != (int)ANSI_LABEL_LEN) return false;
  char head[4];
  for (int ibm = 0; ibm < 2; ibm++) {
    if (ibm) {
      ebcdic_to_ascii(head, buf, sizeof(head));
    } else {
      memcpy(head, buf, sizeof(head));
    }
    if (!memcmp(head, "VOL1", 4) || !memcmp(head, "HDR", 3) || !memcmp(head, "EOF", 3) || !memcmp(head, "EOV", 3))
      return true;
  }
  return false;
}

bool build_ansi_label_record(char out[ANSI_LABEL_LEN], const char* id, int label_type, const char* volname,
                             time_t now) {
  if (label_type != LABEL_ANSI && label_type != LABEL_IBM) return false;
  if (strlen(volname) > kMaxAnsiName || strlen(id) != 4) return false;
  bool ibm = label_type == LABEL_IBM;
  memset(out, ' ', ANSI_LABEL_LEN);
  bool set_record = !strncmp(id, "HDR", 3) || !strncmp(id, "EOF", 3) || !strncmp(id, "EOV", 3);
  if (!strcmp(id, "VOL1")) {
    put(out, 0, 4, "VOL1");
    put(out, 4, 6, volname);
    out[79] = ibm ? ' ' : '3';
  } else if (set_record && id[3] == '1') {
    put(out, 0, 4, id);
    put(out, 4, 17, "WYVORN.DATA");
    put(out, 21, 6, volname);
    put(out, 27, 4, "0001");
    put(out, 31, 4, "0001");
    put(out, 35, 4, "0001");
    put(out, 39, 2, "00");
    put_date(out, 41, now);
    put_date(out, 47, now - 24 * 60 * 60);
    put(out, 54, 6, "000000");
    put(out, 60, 13, "Wyvorn");
  } else if (set_record && id[3] == '2') {
    put(out, 0, 4, id);
    out[4] = ibm ? 'V' : 'D';
    put(out, 5, 5, "32000");
    put(out, 10, 5, "32000");
  } else {
    return false;
  }
  if (ibm) ascii_to_ebcdic(out, out, ANSI_LABEL_LEN);
  return true;
}

bool write_ansi_ibm_labels_to_tape(DCR* dcr, int kind, const char* volname) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  int type = wanted_label_type(dcr);
  if (type == LABEL_NATIVE) return true;
  if (type != LABEL_ANSI && type != LABEL_IBM) {
    Jmsg(jcr, MSG_ERROR, 0, "write_ansi_ibm_label called for non-ANSI/IBM type\n");
    return false;
  }
  // Only a tape keeps label records apart from the blocks; anywhere else
  // they would be read back as the start of the volume's data.
  // These two are faults of the configuration, not of the volume: the
  // device's errno says so to the caller (no other volume would do better).
  if (!dev->is_tape()) {
    Jmsg(jcr, MSG_FATAL, 0, "Device %s: ANSI and IBM labels need a tape device.\n", dev->print_name);
    dev->dev_errno = EMEDIUMTYPE;
    return false;
  }
  if (strlen(volname) > kMaxAnsiName) {
    Jmsg(jcr, MSG_FATAL, 0, "ANSI Volume label name \"%s\" longer than 6 chars.\n", volname);
    dev->dev_errno = ENAMETOOLONG;
    return false;
  }
  static const char* const ids[][2] = {{"HDR1", "HDR2"}, {"EOF1", "EOF2"}, {"EOV1", "EOV2"}};
  if (kind < ANSI_VOL_LABEL || kind > ANSI_EOV_LABEL) return false;
  // The end of the medium may cut short only the labels that close a tape
  // file or the volume: the data before them is already on the tape. A
  // volume's opening labels that do not fit make no volume.
  bool eom_ok = kind != ANSI_VOL_LABEL;
  time_t now = time(nullptr);
  char rec[ANSI_LABEL_LEN];

  if (kind == ANSI_VOL_LABEL) {
    build_ansi_label_record(rec, "VOL1", type, volname, now);
    if (tape_write(dev->fd, rec, ANSI_LABEL_LEN) != (int)ANSI_LABEL_LEN) {
      berrno be;
      Jmsg(jcr, MSG_FATAL, 0, "Could not write ANSI VOL1 label. ERR=%s\n", be.bstrerror());
      return false;
    }
  }
  for (int i = 0; i < 2; i++) {
    build_ansi_label_record(rec, ids[kind][i], type, volname, now);
    switch (write_record(dev, rec)) {
      case WR_OK:
        break;
      case WR_SHORT:
        Jmsg(jcr, MSG_FATAL, 0, "Could not write ANSI %s label.\n", ids[kind][i]);
        return false;
      case WR_EOM:
        if (eom_ok) {
          dev->weof(1);
          return true;
        }
        [[fallthrough]];
      case WR_ERROR:
        Jmsg(jcr, MSG_FATAL, 0, "Could not write ANSI %s label. ERR=%s\n", ids[kind][i], strerror(dev->dev_errno));
        return false;
    }
  }
  return write_mark(dcr);
}

int read_ansi_ibm_label(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  if (!dev->is_tape()) return VOL_OK;
  dev->label_type = LABEL_NATIVE;
  const char* wanted = dcr->VolumeName;
  // A tape record longer than the buffer is a read error, so the buffer
  // takes the largest block the device writes: a volume whose first block
  // is not a label is then seen as such, not as a failing tape.
  uint32_t max_bs = dev->max_block_size ? dev->max_block_size : BLOCK_SIZE_DEFAULT;
  std::vector<char> buf(std::max<uint32_t>(max_bs, BLOCK_SIZE_DEFAULT));
  char found[kMaxAnsiName + 1] = "";
  for (int i = 0; i < 6; i++) {
    int len = 0;
    ReadResult r = read_record(dcr, buf, len);
    if (r == RD_ERROR) return VOL_IO_FAILED;
    if (r == RD_INSANE) return VOL_LABEL_ERROR;
    int type = dev->label_type;
    switch (i) {
      case 0: {
        if (len == (int)ANSI_LABEL_LEN && memcmp(buf.data(), "VOL1", 4) == 0) {
          dev->label_type = LABEL_ANSI;
        } else if (is_label(buf, len, LABEL_IBM, "VOL1")) {
          dev->label_type = LABEL_IBM;
        } else {
          set_reason(dcr, "No VOL1 label while reading ANSI/IBM label.\n");
          return VOL_UNLABELED;
        }
        found_name(buf.data(), found);
        if (wanted[0] && wanted[0] != '*') {
          char padded[kMaxAnsiName];
          memset(padded, ' ', sizeof(padded));
          size_t wl = strlen(wanted);
          if (wl <= kMaxAnsiName) memcpy(padded, wanted, wl);
          if (wl > kMaxAnsiName || memcmp(padded, buf.data() + 4, kMaxAnsiName) != 0) {
            dev_callbacks().free_volume(dev);
            bstrncpy(dev->vol_label.VolumeName, found, sizeof(dev->vol_label.VolumeName));
            dev_callbacks().new_volume(dcr, found);
            set_reason(dcr, "Wanted ANSI Volume \"%s\" got \"%s\"\n", wanted, found);
            return VOL_NAME_ERROR;
          }
        }
        break;
      }
      case 1:
        if (!is_label(buf, len, type, "HDR1")) {
          set_reason(dcr, "No HDR1 label while reading ANSI label.\n");
          return VOL_LABEL_ERROR;
        }
        if (memcmp(buf.data() + 4, "WYVORN.DATA", 11) != 0) {
          // Named by its VOL1 record: the device has read no label name yet.
          set_reason(dcr, "ANSI/IBM Volume \"%s\" does not belong to Wyvorn.\n", found);
          return VOL_NAME_ERROR;
        }
        break;
      case 2:
        if (!is_label(buf, len, type, "HDR2")) {
          set_reason(dcr, "No HDR2 label while reading ANSI/IBM label.\n");
          return VOL_LABEL_ERROR;
        }
        break;
      default:
        if (r == RD_MARK) return VOL_OK;
        if (!is_label(buf, len, type, "HDR")) {
          set_reason(dcr, "Unknown or bad ANSI/IBM label record.\n");
          return VOL_LABEL_ERROR;
        }
        break;
    }
  }
  set_reason(dcr, "Too many records in while reading ANSI/IBM label.\n");
  return VOL_LABEL_ERROR;
}

void install_ansi_label_hooks() {
  DEV_CALLBACKS cb = dev_callbacks();
  cb.write_ansi_ibm_labels = write_ansi_ibm_labels_to_tape;
  cb.read_ansi_ibm_label = read_ansi_ibm_label;
  set_dev_callbacks(cb);
}
