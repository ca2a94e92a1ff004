// Volume blocks: header serialization, writing blocks to a device, reading
// and validating blocks from a device.
#include "stored/block.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "lib/berrno.h"
#include "lib/crc32.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/label_types.h"
#include "lib/message.h"
#include "lib/serial.h"
#include "stored/ansi_label.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/lock.h"
#include "stored/record.h"

namespace {

// Retries of an interrupted or busy read or write (4 calls in all).
constexpr int IO_RETRIES = 3;
// With IO_RETRIES at 3, a drive that stays busy delays a write by up to 15 seconds and a read by
// up to 30 before the error stands.
constexpr int WRITE_BUSY_PAUSE_SECONDS = 5;
constexpr int READ_BUSY_PAUSE_SECONDS = 10;

// Skips the first four bytes, where the checksum itself is stored. The length must be at least 4,
// or the subtraction wraps.
uint32_t block_checksum(const char* buf, uint32_t block_len) {
  return bcrc32(reinterpret_cast<const uint8_t*>(buf) + 4, (int)(block_len - 4));
}

void pause_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

uint32_t round_up_1k(uint32_t n) { return (n + 1023u) & ~1023u; }

bool job_is_canceled(JCR* jcr) { return jcr && job_canceled(jcr); }

const char* job_name_of(JCR* jcr) { return jcr ? jcr->Job : ""; }

// Marks every attached DCR of a job that writes that a new tape file began.
void mark_attached_file_changed(DEVICE* dev) {
  DCR* d;
  foreach_dlist(d, &dev->attached_dcr_list) {
    if (d->jcr && d->jcr->JobId != 0) d->file_changed = true;
  }
}

// A catalog request refused while a volume is closed: the job cannot go on
// to another volume, since the catalog would not say where its data lies
// (and would offer the volume again). It fails; the message was sent.
void fail_job_at_volume_end(JCR* jcr) {
  if (jcr) set_jcr_job_status(jcr, JOBSTAT_ERROR);
}

// Closes the full volume; a tape reads its last block back. A refused
// catalog request fails the job.
void close_full_volume(DCR* dcr) {
  bool refused = false;
  if (terminate_writing_volume(dcr, &refused)) reread_last_block(dcr);
  if (refused) fail_job_at_volume_end(dcr->jcr);
}

// Cuts a volume file back to its last whole block after a short write, so
// that no torn block is left for a reader; the block is then written whole
// on the next volume.
void cut_partial_block(DCR* dcr, int written) {
  DEVICE* dev = dcr->dev;
  if (dev->is_tape() || !dev->is_file() || written <= 0) return;
  // file_addr still points at the start of the failed block, since it advances only after a whole
  // write. With file_addr 129024 and 10000 of 64512 bytes written, the file is cut back to 129024.
  // The seek is needed as well: ftruncate leaves the offset where it was, and a later write there
  // would leave a gap.
  if (ftruncate(dev->fd, (off_t)dev->file_addr) != 0 ||
      ::lseek(dev->fd, (off_t)dev->file_addr, SEEK_SET) != (off_t)dev->file_addr) {
    berrno be;
    Jmsg(dcr->jcr, MSG_ERROR, 0, "Unable to cut the partial block off Volume \"%s\": ERR=%s\n",
         dev->VolCatInfo.VolCatName, be.bstrerror());
  }
}

// The position of the last byte of a transfer that ended at file_addr + len,
// split into the 32-bit block and file numbers of a non-tape device.
void set_byte_position(DCR* dcr, DEVICE* dev, uint64_t len) {
  // Must run before file_addr is advanced. A transfer of 100 bytes at 4294967296 has its last byte
  // at 4294967395, giving block 99 and file 1.
  uint64_t pos = dev->file_addr + len;
  if (pos > 0) pos -= 1;
  dev->block_num = (uint32_t)pos;
  dev->file = (uint32_t)(pos >> 32);
  if (dcr) {
    dcr->EndBlock = dev->block_num;
    dcr->EndFile = dev->file;
  }
}

}  // namespace

DEV_BLOCK* new_block(DEVICE* dev) {
  DEV_BLOCK* block = new DEV_BLOCK;
  uint32_t len = (dev && dev->max_block_size) ? dev->max_block_size : BLOCK_SIZE_DEFAULT;
  block->dev = dev;
  block->buf_len = len;
  block->buf = get_memory((int32_t)len);
  block->block_version = 2;
  empty_block(block);
  return block;
}

// Resets the contents but keeps the buffer, block_number, the session fields and read_errors.
// Packing starts past the header, whose room is filled in by ser_block_header just before the
// write.
void empty_block(DEV_BLOCK* block) {
  block->binbuf = BLKHDR2_LENGTH;
  block->bufp = block->buf + BLKHDR2_LENGTH;
  block->read_len = 0;
  block->write_error_seen = false;
  block->was_read = false;
  block->FirstIndex = block->LastIndex = 0;
  block->data_crc = 0;
  block->crc_len = 0;
}

void free_block(DEV_BLOCK* block) {
  if (!block) return;
  if (block->buf) free_memory(block->buf);
  delete block;
}

// The struct copy first shares the original's buffer, so a new one replaces it at once, and bufp
// is moved to the same offset in it. Each of the two blocks must be freed on its own.
DEV_BLOCK* dup_block(DEV_BLOCK* eblock) {
  DEV_BLOCK* block = new DEV_BLOCK(*eblock);
  block->buf = get_memory((int32_t)eblock->buf_len);
  memcpy(block->buf, eblock->buf, eblock->buf_len);
  block->bufp = block->buf + (eblock->bufp - eblock->buf);
  return block;
}

// Leaves room for the checksum and fills it in last, because it covers the other header fields.
// The stored length is binbuf, so zeros added as tape padding are neither counted nor checksummed.
void ser_block_header(DEV_BLOCK* block) {
  uint8_t* p = reinterpret_cast<uint8_t*>(block->buf) + 4;
  uint32_t block_len = block->binbuf;
  serial_uint32(&p, block_len);
  serial_uint32(&p, block->block_number);
  memcpy(p, BLKHDR2_ID, 4);
  p += 4;
  serial_uint32(&p, block->VolSessionId);
  serial_uint32(&p, block->VolSessionTime);
  uint32_t crc;
  // The running checksum is used only when it covers the data exactly: with a 24-byte header and
  // binbuf 1024, crc_len must be 1000. Any other value, such as the 0 left after a read, falls
  // back to a pass over the whole block.
  if (block_len > BLKHDR2_LENGTH && block->crc_len == block_len - BLKHDR2_LENGTH) {
    // The packed bytes were checksummed while they were copied in.
    crc = bcrc32_combine(bcrc32(block->buf + 4, BLKHDR2_LENGTH - 4), block->data_crc, block->crc_len);
  } else {
    crc = block_checksum(block->buf, block_len);
  }
  uint8_t* q = reinterpret_cast<uint8_t*>(block->buf);
  serial_uint32(&q, crc);
}

bool write_block_to_device(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  bool stat = true;

  if (dcr->spooling) return dev_callbacks().write_block_to_spool_file(dcr);

  // The lock is taken here only if the caller does not already hold it; bail_out repeats the test,
  // so once past this line the function must leave through that label.
  if (!dcr->device_locked) lock_device(dev);

  // The JobMedia record describes what this job wrote before the volume or file changed, so it
  // must be made before the parameters are reset and the new block goes out.
  if (dcr->volume_changed || dcr->file_changed) {
    if (job_is_canceled(jcr)) {
      stat = false;
      goto bail_out;
    }
    if (!dev_callbacks().dir_create_jobmedia_record(dcr)) {
      dev->dev_errno = EIO;
      Jmsg(jcr, MSG_FATAL, 0, "Could not create JobMedia record for Volume=\"%s\" Job=%s\n",
           dcr->VolCatInfo.VolCatName, job_name_of(jcr));
      set_new_volume_parameters(dcr);
      stat = false;
      goto bail_out;
    }
    if (dcr->volume_changed) {
      set_new_volume_parameters(dcr);
      dcr->file_changed = false;
    } else {
      set_new_file_parameters(dcr);
    }
  }

  if (!write_block_to_dev(dcr)) {
    // A canceled job, or one of type 'I', gets the failure straight back; for others the result of
    // fixup_device_block_write_error decides.
    if (job_is_canceled(jcr) || (jcr && jcr->JobType == 'I')) {
      stat = false;
    } else {
      stat = fixup_device_block_write_error(dcr);
    }
  }

bail_out:
  if (!dcr->device_locked) unlock_device(dev);
  return stat;
}

uint64_t refusing_volume_limit(const DEVICE* dev, uint32_t len) {
  if (dev->max_volume_size && dev->VolCatInfo.VolCatBytes + len >= dev->max_volume_size) {
    return dev->max_volume_size;
  }
  if (dev->VolCatInfo.VolCatMaxBytes && dev->VolCatInfo.VolCatBytes + len >= dev->VolCatInfo.VolCatMaxBytes) {
    return dev->VolCatInfo.VolCatMaxBytes;
  }
  return 0;
}

bool write_block_to_dev(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  DEV_BLOCK* block = dcr->block;
  JCR* jcr = dcr->jcr;
  char ed1[50], ed2[50];

  if (dev->at_weot()) {
    dev->dev_errno = ENOSPC;
    Jmsg(jcr, MSG_FATAL, 0, "Cannot write block. Device at EOM.\n");
    return false;
  }
  if (!dev->can_append()) {
    dev->dev_errno = EIO;
    Jmsg(jcr, MSG_FATAL, 0, "Attempt to write on read-only Volume.\n");
    return false;
  }
  if (block->binbuf <= BLKHDR2_LENGTH) return true;

  // Tape blocks are padded with zeros to a fixed or 1 KB rounded size; the
  // written length never exceeds the buffer, whatever the configuration.
  uint32_t wlen = block->binbuf;
  if (dev->is_tape() && block->binbuf != block->buf_len) {
    if (dev->min_block_size == dev->max_block_size) {
      wlen = block->buf_len;
    } else if (dev->min_block_size > block->binbuf) {
      wlen = round_up_1k(dev->min_block_size);
    } else {
      wlen = round_up_1k(block->binbuf);
    }
    if (wlen > block->buf_len) wlen = block->buf_len;
    if (wlen < block->binbuf) wlen = block->binbuf;
    memset(block->buf + block->binbuf, 0, wlen - block->binbuf);
  }

  ser_block_header(block);

  uint64_t max_cap = refusing_volume_limit(dev, block->binbuf);
  if (max_cap) {
    Jmsg(jcr, MSG_INFO, 0, "User defined maximum volume capacity %s exceeded on device %s.\n",
         edit_uint64_with_commas(max_cap, ed1), dev->print_name);
    close_full_volume(dcr);
    dev->dev_errno = ENOSPC;
    return false;
  }

  if (dev->max_file_size && dev->file_size + block->binbuf >= dev->max_file_size) {
    dev->file_size = 0;
    if (!dev->weof(1)) {
      Jmsg(jcr, MSG_FATAL, 0, "Unable to write EOF. ERR=%s\n", dev->errmsg);
      terminate_writing_volume(dcr);
      dev->dev_errno = ENOSPC;
      return false;
    }
    if (!write_ansi_ibm_labels(dcr, ANSI_EOF_LABEL, dev->vol_label.VolumeName)) return false;
    if (!dev_callbacks().dir_create_jobmedia_record(dcr)) {
      dev->dev_errno = EIO;
      Jmsg(jcr, MSG_FATAL, 0, "Could not create JobMedia record for Volume=\"%s\" Job=%s\n",
           dcr->VolCatInfo.VolCatName, job_name_of(jcr));
      terminate_writing_volume(dcr);
      fail_job_at_volume_end(jcr);
      dev->dev_errno = EIO;
      return false;
    }
    dev->VolCatInfo.VolCatFiles = dev->file;
    if (!dev_callbacks().dir_update_volume_info(dcr, false)) {
      terminate_writing_volume(dcr);
      fail_job_at_volume_end(jcr);
      dev->dev_errno = EIO;
      return false;
    }
    mark_attached_file_changed(dev);
    set_new_file_parameters(dcr);
  }

  if (dev->is_dvd()) {
    if (dev->max_part_size && dev->part_size + block->binbuf >= dev->max_part_size) {
      if (dev->part < dev->num_dvd_parts) {
        Jmsg(jcr, MSG_FATAL, 0,
             "Error while writing, current part number is less than the total number of parts "
             "(%d/%d, device=%s)\n",
             dev->part, dev->num_dvd_parts, dev->print_name);
        dev->dev_errno = EIO;
        return false;
      }
      if (dev_callbacks().dvd_open_next_part(dcr) < 0) {
        Jmsg(jcr, MSG_FATAL, 0, "Unable to open device next part %s: ERR=%s\n", dev->print_name,
             dev->errmsg);
        dev->dev_errno = EIO;
        return false;
      }
      dev->VolCatInfo.VolCatParts = dev->num_dvd_parts;
      if (!dev_callbacks().dir_update_volume_info(dcr, false)) {
        dev->dev_errno = EIO;
        return false;
      }
    }
    dev_callbacks().update_freespace(dev);
    if (dev->is_freespace_ok()) {
      if (dev->part_size + block->binbuf >= dev->free_space) {
        Jmsg(jcr, MSG_INFO, 0,
             "End of Volume \"%s\" at %u:%u on device %s (part_size=%s, free_space=%s, "
             "free_space_errno=%d).\n",
             dev->VolCatInfo.VolCatName, dev->file, dev->block_num, dev->print_name,
             edit_uint64_with_commas(dev->part_size, ed1),
             edit_uint64_with_commas(dev->free_space, ed2), dev->free_space_errno);
        terminate_writing_volume(dcr);
        dev->dev_errno = ENOSPC;
        return false;
      }
    } else {
      Jmsg(jcr, MSG_FATAL, 0,
           "End of Volume \"%s\" at %u:%u on device %s (part_size=%s, free_space=%s, "
           "free_space_errno=%d, errmsg=%s).\n",
           dev->VolCatInfo.VolCatName, dev->file, dev->block_num, dev->print_name,
           edit_uint64_with_commas(dev->part_size, ed1),
           edit_uint64_with_commas(dev->free_space, ed2), dev->free_space_errno, dev->errmsg);
      dev->dev_errno = dev->free_space_errno;
      return false;
    }
  }

  dev->VolCatInfo.VolCatWrites++;
  // Only an interrupted or busy call is repeated: after EIO the drive may
  // have written the block, and repeating it could duplicate or skip one.
  int stat;
  int retry = 0;
  for (;;) {
    errno = 0;
    stat = dev->write_block_raw(block->buf, wlen);
    if (stat != -1 || (errno != EBUSY && errno != EINTR) || retry++ >= IO_RETRIES) break;
    if (errno == EBUSY) {
      pause_seconds(WRITE_BUSY_PAUSE_SECONDS);
      dev->clrerror(-1);
    }
  }

  if (stat != (int)wlen) {
    if (stat == -1) {
      int err = errno;
      dev->clrerror(-1);
      dev->dev_errno = err ? err : ENOSPC;
      if (dev->dev_errno != ENOSPC) {
        // clrerror has already counted an EIO against the volume.
        if (err != EIO) dev->VolCatInfo.VolCatErrors++;
        Jmsg(jcr, MSG_ERROR, 0, "Write error at %u:%u on device %s. ERR=%s.\n", dev->file,
             dev->block_num, dev->print_name, strerror(dev->dev_errno));
      }
    } else {
      dev->dev_errno = ENOSPC;
      cut_partial_block(dcr, stat);
    }
    if (dev->dev_errno == ENOSPC) {
      Jmsg(jcr, MSG_INFO, 0, "End of Volume \"%s\" at %u:%u on device %s. Write of %u bytes got %d.\n",
           dev->VolCatInfo.VolCatName, dev->file, dev->block_num, dev->print_name, wlen, stat);
    }
    int err = dev->dev_errno;
    close_full_volume(dcr);
    dev->dev_errno = err;
    return false;
  }

  dev->VolCatInfo.VolCatBytes += wlen;
  dev->VolCatInfo.VolCatBlocks++;
  if (dev->VolCatInfo.VolCatFirstWritten == 0) dev->VolCatInfo.VolCatFirstWritten = (uint64_t)time(nullptr);
  dev->EndBlock = dev->block_num;
  dev->EndFile = dev->file;
  block->block_number++;

  if (dev->is_tape()) {
    dcr->EndBlock = dev->EndBlock;
    dcr->EndFile = dev->EndFile;
    dev->block_num++;
  } else {
    set_byte_position(dcr, dev, wlen);
  }
  if (dcr->first_file_index == 0 && block->FirstIndex > 0) dcr->first_file_index = block->FirstIndex;
  if (block->LastIndex > 0) dcr->last_file_index = block->LastIndex;
  dcr->WroteVol = true;
  dev->file_addr += wlen;
  dev->file_size += wlen;
  dev->part_size += wlen;
  empty_block(block);
  return true;
}

// Closes the volume in a fixed order: JobMedia record, file mark, end-of-volume labels, status
// Full, catalog update. A failure does not end the sequence, and the device is marked at end of
// tape in either case. *catalog_refused, when wanted, tells a refusal by the catalog from trouble
// with the medium; both make the result false.
bool terminate_writing_volume(DCR* dcr, bool* catalog_refused) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  bool ok = true;

  dev->VolCatInfo.VolCatFiles = dev->file;
  // A refused JobMedia record still closes the volume and marks it Full in
  // the catalog, so that it is not offered again for appending.
  bool jobmedia_ok = dev_callbacks().dir_create_jobmedia_record(dcr);
  if (!jobmedia_ok) {
    Jmsg(jcr, MSG_FATAL, 0, "Could not create JobMedia record for Volume=\"%s\" Job=%s\n",
         dcr->VolCatInfo.VolCatName, job_name_of(jcr));
  }
  dcr->block->write_error_seen = true;
  if (!dev->weof(1)) {
    dev->VolCatInfo.VolCatErrors++;
    Jmsg(jcr, MSG_ERROR, 0, "Error writing final EOF to tape. This Volume may not be readable.\n%s",
         dev->errmsg);
    ok = false;
  } else {
    ok = write_ansi_ibm_labels(dcr, ANSI_EOV_LABEL, dev->vol_label.VolumeName);
  }
  bstrncpy(dev->VolCatInfo.VolCatStatus, "Full", sizeof(dev->VolCatInfo.VolCatStatus));
  dev->VolCatInfo.VolCatFiles = dev->file;
  if (dev->is_dvd()) {
    if (!dev_callbacks().dvd_write_part(dcr)) {
      dev->VolCatInfo.VolCatErrors++;
      Jmsg(jcr, MSG_FATAL, 0, "Error writing final part to DVD. This Volume may not be readable.\n%s",
           dev->errmsg);
      ok = false;
    }
    dev->VolCatInfo.VolCatParts = dev->num_dvd_parts;
  }
  bool update_ok = dev_callbacks().dir_update_volume_info(dcr, false);
  if (!update_ok) ok = false;
  if (catalog_refused) *catalog_refused = !jobmedia_ok || !update_ok;
  mark_attached_file_changed(dev);
  set_new_file_parameters(dcr);
  // The second mark follows only if the first mark, the labels and the catalog update went well.
  // reread_last_block counts on it and steps back over two marks on such a drive.
  if (ok && dev->has_cap(CAP_TWOEOF) && !dev->weof(1)) {
    dev->VolCatInfo.VolCatErrors++;
    Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
  }
  // Applied only here: the refusal must not suppress the second mark, and a dev_errno set earlier
  // could be overwritten by the steps between.
  if (!jobmedia_ok) {
    dev->dev_errno = EIO;
    ok = false;
  }
  dev->set_ateot();
  return ok;
}

void reread_last_block(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  JCR* jcr = dcr->jcr;
  if (!dev->is_tape() || !dev->has_cap(CAP_BSR)) return;

  // Stepping back over file marks and a record; the ends-of-tape flags that
  // the failed write set are kept for the volume change.
  bool ok = dev->bsf(1);
  if (ok && dev->has_cap(CAP_TWOEOF)) ok = dev->bsf(1);
  // On an ANSI/IBM labelled tape the end-of-volume labels and their mark
  // stand between the last block and the end: back over them too.
  if (ok && volume_label_type(dcr) != LABEL_NATIVE) ok = dev->bsf(1);
  if (!ok) {
    Jmsg(jcr, MSG_ERROR, 0, "Backspace file at EOT failed. ERR=%s\n", strerror(dev->dev_errno));
    return;
  }
  if (!dev->bsr(1)) {
    Jmsg(jcr, MSG_ERROR, 0, "Backspace record at EOT failed. ERR=%s\n", strerror(dev->dev_errno));
    return;
  }
  DEV_BLOCK* lblock = new_block(dev);
  DEV_BLOCK* wblock = dcr->block;
  dcr->block = lblock;
  if (!read_block_from_dev(dcr, false)) {
    Jmsg(jcr, MSG_ERROR, 0, "Re-read last block at EOT failed. ERR=%s", dev->errmsg);
  } else if (lblock->VolSessionId == wblock->VolSessionId &&
             lblock->block_number + 1 != wblock->block_number) {
    Jmsg(jcr, MSG_ERROR, 0,
         "Re-read of last block OK, but block numbers differ. Last block=%u Current block=%u.\n",
         lblock->block_number, wblock->block_number);
  } else {
    Jmsg(jcr, MSG_INFO, 0, "Re-read of last block succeeded.\n");
  }
  free_block(lblock);
  dcr->block = wblock;
}

// For callers that do not hold the device lock; read_block_from_dev itself takes none.
bool read_block_from_device(DCR* dcr, bool check_block_numbers) {
  lock_device(dcr->dev);
  bool ok = read_block_from_dev(dcr, check_block_numbers);
  unlock_device(dcr->dev);
  return ok;
}

namespace {

// BLOCK_TOO_BIG means the block is longer than the buffer and can be read again with a larger one;
// BLOCK_SHORT means it would have fitted but fewer bytes arrived. BLOCK_GOOD includes a bad
// checksum that was accepted.
enum ReadCheck { BLOCK_GOOD, BLOCK_BAD, BLOCK_TOO_BIG, BLOCK_SHORT };

// The fields both header versions begin with, as read from the buffer.
struct BlockHeaderStart {
  // check_block_header and dump_block unpack this struct by position, so the order of the members
  // must stay in step with the names there.
  uint32_t CheckSum;
  uint32_t block_len;
  uint32_t BlockNumber;
  char Id[5];     // the 4-byte tag, NUL-terminated
  uint8_t* rest;  // past the tag: a version 2 header's session fields
};

// Reads 16 bytes without a length test, so the buffer must hold at least that many;
// read_block_from_dev rejects very short reads beforehand.
BlockHeaderStart read_header_start(char* buf) {
  BlockHeaderStart h;
  uint8_t* p = reinterpret_cast<uint8_t*>(buf);
  h.CheckSum = unserial_uint32(&p);
  h.block_len = unserial_uint32(&p);
  h.BlockNumber = unserial_uint32(&p);
  memcpy(h.Id, p, 4);
  h.Id[4] = 0;
  h.rest = p + 4;
  return h;
}

// Validates the header of what was read into the block; BLOCK_BAD leaves
// the reason in the device's errmsg.
// A checksum mismatch accepted under -p sets *accepted_bad.
ReadCheck check_block_header(DEVICE* dev, DEV_BLOCK* block, uint32_t* block_len_out, bool* accepted_bad) {
  *accepted_bad = false;
  auto [CheckSum, block_len, BlockNumber, Id, p] = read_header_start(block->buf);

  uint32_t hdr_len;
  const char* want;
  if (Id[3] == '1') {
    want = BLKHDR1_ID;
    hdr_len = BLKHDR1_LENGTH;
    block->block_version = 1;
  } else {
    want = BLKHDR2_ID;
    hdr_len = BLKHDR2_LENGTH;
  }
  if (memcmp(Id, want, 4) != 0) {
    // The tag may hold any bytes: print only its printable characters.
    for (int i = 0; i < 4; i++) {
      if ((unsigned char)Id[i] < 0x20 || (unsigned char)Id[i] > 0x7e) Id[i] = '?';
    }
    dev->dev_errno = EIO;
    Mmsg(dev->errmsg, "Volume data error at %u:%u! Wanted ID: \"%s\", got \"%s\". Buffer discarded.\n",
         dev->file, dev->block_num, want, Id);
    return BLOCK_BAD;
  }
  if (hdr_len == BLKHDR2_LENGTH) {
    block->VolSessionId = unserial_uint32(&p);
    block->VolSessionTime = unserial_uint32(&p);
    block->block_version = 2;
  }
  // Tested before the length is used, since read_block_from_dev may allocate a buffer of this
  // size.
  if (block_len > MAX_BLOCK_LENGTH) {
    dev->dev_errno = EIO;
    Mmsg(dev->errmsg,
         "Volume data error at %u:%u! Block length %u is insane (too large), probably due to a bad "
         "archive.\n",
         dev->file, dev->block_num, block_len);
    return BLOCK_BAD;
  }
  // A smaller length would make the subtraction for binbuf below wrap.
  if (block_len < hdr_len) {
    dev->dev_errno = EIO;
    Mmsg(dev->errmsg,
         "Volume data error at %u:%u! Block length %u is shorter than its header, probably due to a "
         "bad archive.\n",
         dev->file, dev->block_num, block_len);
    return BLOCK_BAD;
  }
  block->bufp = block->buf + hdr_len;
  // Data ends at the smaller of what was read and what the header claims: 64512 bytes read for a
  // 30000-byte block with a 24-byte header leave 29976. Padding or the start of the next block is
  // thus left out.
  block->binbuf = (block->read_len < block_len ? block->read_len : block_len) - hdr_len;
  block->block_len = block_len;
  block->block_number = BlockNumber;
  *block_len_out = block_len;

  if (block_len <= block->read_len) {
    uint32_t calc = block_checksum(block->buf, block_len);
    if (calc != CheckSum) {
      dev->dev_errno = EIO;
      Mmsg(dev->errmsg,
           "Volume data error at %u:%u!\nBlock checksum mismatch in block=%u len=%d: calc=%x blk=%x\n",
           dev->file, dev->block_num, BlockNumber, block_len, calc, CheckSum);
      if (!proceed_on_errors) return BLOCK_BAD;
      *accepted_bad = true;
    }
    return BLOCK_GOOD;
  }
  // With a buffer of 64512, a header length of 126976 gives BLOCK_TOO_BIG; a length of 60000 with
  // 40000 bytes read gives BLOCK_SHORT.
  return block_len > block->buf_len ? BLOCK_TOO_BIG : BLOCK_SHORT;
}

}  // namespace

bool read_block_from_dev(DCR* dcr, bool /*check_block_numbers*/) {
  DEVICE* dev = dcr->dev;
  DEV_BLOCK* block = dcr->block;
  JCR* jcr = dcr->jcr;
  int looping = 0;

  if (dev->at_eot()) return false;
  // What is read replaces the buffer: no running checksum covers it.
  block->crc_len = 0;

  for (;;) {
    // The first enlargement of the buffer is followed by another read; a second one ends the call
    // with an error, so a header whose length keeps growing cannot hold the loop.
    if (looping > 1) {
      dev->dev_errno = EIO;
      Mmsg(dev->errmsg, "Block buffer size looping problem on device %s\n", dev->print_name);
      Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
      block->read_len = 0;
      return false;
    }

    if (dev->is_dvd() && dev->at_eof() && dev->num_dvd_parts > 0 && dev->part <= dev->num_dvd_parts) {
      if (dev_callbacks().dvd_open_next_part(dcr) < 0) {
        Jmsg(jcr, MSG_FATAL, 0, "Unable to open device part=%d %s: ERR=%s\n", dev->part,
             dev->print_name, dev->errmsg);
        dev->dev_errno = EIO;
        return false;
      }
    }

    // Only an interrupted or busy read is repeated: repeating after EIO
    // could silently skip a block.
    int stat;
    int retry = 0;
    for (;;) {
      errno = 0;
      // Asks for a whole buffer. A tape returns one block, but a file returns as many bytes as it
      // has, so the surplus is given back near the end of this function.
      stat = dev->read_block_raw(block->buf, block->buf_len);
      if (stat >= 0 || (errno != EBUSY && errno != EINTR) || retry++ >= IO_RETRIES) break;
      if (errno == EBUSY) {
        pause_seconds(READ_BUSY_PAUSE_SECONDS);
        dev->clrerror(-1);
      }
    }

    if (stat < 0) {
      int err = errno;
      dev->clrerror(-1);
      block->read_len = 0;
      Mmsg(dev->errmsg, "Read error on fd=%d at file:blk %u:%u on device %s. ERR=%s.\n", dev->fd,
           dev->file, dev->block_num, dev->print_name, strerror(err));
      dev->dev_errno = err;
      Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
      if (dev->at_eof()) dev->set_state(ST_EOT);
      return false;
    }
    if (stat == 0) {
      dev->block_num = 0;
      block->read_len = 0;
      Mmsg(dev->errmsg, "Read zero bytes at %u:%u on device %s.\n", dev->file, 0, dev->print_name);
      // Two zero reads in a row mean the end of the data: the first sets the end-of-file state,
      // and the next one, finding it still set, adds ST_EOT. A good block in between clears
      // ST_EOF.
      if (dev->at_eof()) {
        dev->set_state(ST_EOT);
      } else {
        dev->set_ateof();
      }
      return false;
    }

    // The ANSI/IBM labels written after a tape file are no blocks: they are
    // passed over like the file marks around them, and the mark after them
    // ends a file rather than the data.
    if (dev->label_type != LABEL_NATIVE && is_ansi_ibm_label_record(block->buf, stat)) {
      dev->clear_state(ST_EOF);
      continue;
    }

    block->read_len = (uint32_t)stat;
    if (block->read_len < BLKHDR2_LENGTH) {
      dev->dev_errno = EIO;
      Mmsg(dev->errmsg,
           "Volume data error at %u:%u! Very short block of %d bytes on device %s discarded.\n",
           dev->file, dev->block_num, stat, dev->print_name);
      Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
      dev->set_state(ST_SHORT);
      block->binbuf = 0;
      block->read_len = 0;
      return false;
    }

    uint32_t block_len = 0;
    bool accepted_bad = false;
    ReadCheck check = check_block_header(dev, block, &block_len, &accepted_bad);
    if (check == BLOCK_BAD) {
      // Without higher verbosity, only the first bad block read into this DEV_BLOCK is reported;
      // print_block_read_errors sums up from the count.
      if (block->read_errors == 0 || verbose > 1) Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
      block->read_errors++;
      block->binbuf = 0;
      if (!proceed_on_errors) {
        block->read_len = 0;
        return false;
      }
      // Under -p the bad bytes are passed over and the next read starts where this one ended, so
      // the positions advance by what was read.
      dev->file_addr += block->read_len;
      dev->file_size += block->read_len;
      continue;
    }
    // The checksum mismatch accepted under -p is still worth one message.
    if (accepted_bad) {
      if (block->read_errors == 0 || verbose > 1) Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
      block->read_errors++;
    }

    if (check == BLOCK_TOO_BIG) {
      dev->dev_errno = EIO;
      Mmsg(dev->errmsg, "Block length %u is greater than buffer %u. Attempting recovery.\n", block_len,
           block->buf_len);
      Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
      Pmsg(0, "%s", dev->errmsg);
      // The truncated read has moved the medium on, so it is set back to the start of the block:
      // one record on tape, read_len bytes in a file. Then the buffer grows, from 64512 to 126976
      // say, and the loop reads the block whole.
      if (dev->is_tape()) {
        if (!dev->bsr(1)) {
          Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
          block->read_len = 0;
          return false;
        }
      } else {
        int64_t pos = dev->lseek(dcr, 0, SEEK_CUR);
        int64_t back = pos - (int64_t)block->read_len;
        if (pos < 0 || back < 0 || dev->lseek(dcr, back, SEEK_SET) < 0) {
          dev->dev_errno = errno ? errno : EIO;
          Mmsg(dev->errmsg, "lseek error on %s. ERR=%s.\n", dev->print_name, strerror(dev->dev_errno));
          Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
          block->read_len = 0;
          return false;
        }
        dev->file_addr = (uint64_t)back;
      }
      Mmsg(dev->errmsg, "Setting block buffer size to %u bytes.\n", block_len);
      Jmsg(jcr, MSG_INFO, 0, "%s", dev->errmsg);
      Pmsg(0, "%s", dev->errmsg);
      // Only this block's buffer grows; the device's configured maximum,
      // which sizes the blocks written, stays as it is.
      free_memory(block->buf);
      block->buf = get_memory((int32_t)block_len);
      block->buf_len = block_len;
      empty_block(block);
      looping++;
      continue;
    }
    if (check == BLOCK_SHORT) {
      dev->dev_errno = EIO;
      Mmsg(dev->errmsg, "Volume data error at %u:%u! Short block of %d bytes on device %s discarded.\n",
           dev->file, dev->block_num, block->read_len, dev->print_name);
      Jmsg(jcr, MSG_ERROR, 0, "%s", dev->errmsg);
      dev->set_state(ST_SHORT);
      block->binbuf = 0;
      block->read_len = 0;
      return false;
    }
    break;
  }

  dev->clear_state(ST_SHORT | ST_EOF);
  // Reading counts only the read statistics; the written bytes, blocks and
  // first-written time belong to the writers and go to the catalog.
  dev->VolCatInfo.VolCatReads++;
  dev->VolCatInfo.VolCatRBytes += block->read_len;
  dev->EndBlock = dev->block_num;
  dev->EndFile = dev->file;
  dev->block_num++;

  if (dev->is_tape()) {
    dcr->EndBlock = dev->EndBlock;
    dcr->EndFile = dev->EndFile;
  } else {
    set_byte_position(dcr, dev, block->read_len);
  }
  dev->file_addr += block->read_len;
  dev->file_size += block->read_len;

  // A file read may take in the start of the next block; step back to just
  // after this one.
  if (block->read_len > block->block_len && !dev->is_tape()) {
    // With 64512 bytes read at 0 and a block of 30000, the seek goes back 34512 and the next read
    // starts at 30000. On tape the surplus is padding and the drive is already past it.
    int64_t pos = dev->lseek(dcr, (int64_t)block->block_len - (int64_t)block->read_len, SEEK_CUR);
    if (pos >= 0) {
      dev->file_addr = (uint64_t)pos;
      dev->file_size = (uint64_t)pos;
    }
  }
  block->was_read = true;
  return true;
}

void print_block_read_errors(JCR* jcr, DEV_BLOCK* block) {
  if (block->read_errors > 1) {
    Jmsg(jcr, MSG_ERROR, 0, "%d block read errors not printed.\n", block->read_errors);
  }
}

void dump_block(DEV_BLOCK* b, const char* msg) {
  auto [CheckSum, block_len, BlockNumber, Id, p] = read_header_start(b->buf);
  uint32_t VolSessionId = 0, VolSessionTime = 0;
  uint32_t bhl, rhl;
  if (Id[3] == '2') {
    VolSessionId = unserial_uint32(&p);
    VolSessionTime = unserial_uint32(&p);
    bhl = BLKHDR2_LENGTH;
    rhl = WRITE_RECHDR_LENGTH;
  } else {
    bhl = BLKHDR1_LENGTH;
    rhl = RECHDR1_LENGTH;
  }
  if (block_len > 100000) {
    Dmsg(20, "Dump block %s 0x%x blocksize too big %u\n", msg, (unsigned)(uintptr_t)b, block_len);
    return;
  }
  // Never look beyond the buffer, whatever the header says.
  uint32_t end = block_len < b->buf_len ? block_len : b->buf_len;
  uint32_t calc = end >= 4 ? block_checksum(b->buf, end) : 0;
  Pmsg(-1, "Dump block %s %x: size=%d BlkNum=%d\n               Hdrcksum=%x cksum=%x\n", msg,
       (unsigned)(uintptr_t)b, block_len, BlockNumber, CheckSum, calc);
  char* pos = b->buf + bhl;
  char* limit = b->buf + end;
  while (pos + rhl <= limit) {
    uint8_t* q = reinterpret_cast<uint8_t*>(pos);
    // Version 1 records carry their own session fields, which a version 2 block has once in its
    // header.
    if (Id[3] != '2') {
      VolSessionId = unserial_uint32(&q);
      VolSessionTime = unserial_uint32(&q);
    }
    int32_t FileIndex = unserial_int32(&q);
    int32_t Stream = unserial_int32(&q);
    uint32_t data_len = unserial_uint32(&q);
    char b1[30], b2[30];
    Pmsg(-1, "   Rec: VId=%u VT=%u FI=%s Strm=%s len=%d p=%x\n", VolSessionId, VolSessionTime,
         FI_to_ascii(b1, FileIndex), stream_to_ascii(b2, Stream, FileIndex), data_len,
         (unsigned)(uintptr_t)pos);
    // A length beyond the end, as when a record continues in the next block, stops the walk before
    // pos is moved by it.
    if (data_len > (uint32_t)(limit - pos)) break;
    pos += data_len + rhl;
  }
}
