// Records: packing into blocks, unpacking from blocks read, stream names.
#include "stored/record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/crc32.h"
#include "lib/message.h"
#include "lib/serial.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"

DEV_RECORD* new_record() {
  DEV_RECORD* rec = new DEV_RECORD;
  rec->data = get_pool_memory(PM_MESSAGE);
  return rec;
}

void empty_record(DEV_RECORD* rec) {
  rec->File = rec->Block = 0;
  rec->VolSessionId = rec->VolSessionTime = 0;
  rec->FileIndex = rec->Stream = 0;
  rec->data_len = rec->remainder = 0;
  // REC_NOHDR and REC_FROM_TAPE stay as they were, and so does the data buffer, which keeps its
  // grown size for the next use.
  rec->state &= ~(REC_PARTIAL | REC_EMPTY | REC_NOMATCH | REC_CONT);
}

void free_record(DEV_RECORD* rec) {
  if (!rec) return;
  if (rec->data) free_pool_memory(rec->data);
  delete rec;
}

namespace {

// Writes one version 2 record header at bufp and advances the block.
void put_record_header(DEV_BLOCK* block, int32_t fi, int32_t stream, uint32_t len) {
  // In a continuation header, len counts the bytes still to come, not those in this block; the
  // reader sees a split when it exceeds what the block holds.
  uint8_t* p = reinterpret_cast<uint8_t*>(block->bufp);
  serial_int32(&p, fi);
  serial_int32(&p, stream);
  serial_uint32(&p, len);
  block->data_crc = bcrc32_update(block->data_crc, block->bufp, WRITE_RECHDR_LENGTH);
  block->crc_len += WRITE_RECHDR_LENGTH;
  block->bufp += WRITE_RECHDR_LENGTH;
  block->binbuf += WRITE_RECHDR_LENGTH;
}

void note_file_index(DEV_BLOCK* block, int32_t fi) {
  if (fi > 0) {
    if (block->FirstIndex == 0) block->FirstIndex = fi;
    block->LastIndex = fi;
  }
}

void copy_to_block(DEV_BLOCK* block, const char* src, uint32_t len) {
  block->data_crc = bcrc32_copy(block->data_crc, block->bufp, src, len);
  block->crc_len += len;
  block->bufp += len;
  block->binbuf += len;
}

}  // namespace

bool write_record_to_block(DEV_BLOCK* block, DEV_RECORD* rec) {
  // A record of 100 bytes meeting 62 bytes of room gets its 12-byte header and 50 data bytes,
  // leaving remainder at 50. The call for the next block then writes a header with the stream
  // negated and length 50, and copies from offset 100 - 50.
  uint32_t room = block->buf_len - block->binbuf;

  if (rec->remainder == 0) {
    if (room < WRITE_RECHDR_LENGTH) {
      // Not even the header fits: the value above data_len tells the next
      // call that the header is still to be written.
      rec->remainder = rec->data_len + WRITE_RECHDR_LENGTH;
      return false;
    }
    block->VolSessionId = rec->VolSessionId;
    block->VolSessionTime = rec->VolSessionTime;
    put_record_header(block, rec->FileIndex, rec->Stream, rec->data_len);
    room -= WRITE_RECHDR_LENGTH;
    rec->remainder = rec->data_len;
  } else {
    // A record already started goes into a freshly emptied block, which has
    // room for a header; a block without it is not written into.
    if (room < WRITE_RECHDR_LENGTH) return false;
    block->VolSessionId = rec->VolSessionId;
    block->VolSessionTime = rec->VolSessionTime;
    // A remainder above data_len means the earlier block had no room for the header: a 100-byte
    // record was left at 112 and now gets its ordinary header. Otherwise the negated stream marks
    // the piece as a continuation.
    if (rec->remainder > rec->data_len) {
      put_record_header(block, rec->FileIndex, rec->Stream, rec->data_len);
      rec->remainder = rec->data_len;
    } else {
      put_record_header(block, rec->FileIndex, -rec->Stream, rec->remainder);
    }
    room -= WRITE_RECHDR_LENGTH;
  }
  note_file_index(block, rec->FileIndex);

  if (rec->remainder == 0) {
    // Only a header, and it is complete: the record is done. Returning false
    // here would make the caller write the same empty record a second time.
    return true;
  }
  // The header alone filled the block. The remainder still equals data_len, so the next block gets
  // a continuation header with the full length.
  if (room == 0) return false;
  if (rec->remainder > room) {
    copy_to_block(block, rec->data + (rec->data_len - rec->remainder), room);
    rec->remainder -= room;
    return false;
  }
  copy_to_block(block, rec->data + (rec->data_len - rec->remainder), rec->remainder);
  rec->remainder = 0;
  return true;
}

bool can_write_record_to_block(DEV_BLOCK* block, DEV_RECORD* rec) {
  if (rec->remainder != 0) return false;
  uint32_t room = block->buf_len - block->binbuf;
  if (room < WRITE_RECHDR_LENGTH) return false;
  rec->remainder = rec->data_len;
  // The room is at least one header here, so the subtraction cannot wrap; with 100 bytes left, a
  // record of up to 88 data bytes fits.
  return rec->data_len == 0 || rec->data_len <= room - WRITE_RECHDR_LENGTH;
}

bool read_record_from_block(DCR* dcr, DEV_BLOCK* block, DEV_RECORD* rec) {
  DEVICE* dev = dcr ? dcr->dev : block->dev;
  rec->Block = block->block_number;
  rec->File = dev ? dev->file : 0;
  // The state is rebuilt on each call; a half-gathered record is told from a new one by its
  // remainder, which survives between calls.
  rec->state = (dev && dev->is_tape()) ? (uint32_t)REC_FROM_TAPE : 0u;

  uint32_t rhl = block->block_version == 1 ? RECHDR1_LENGTH : WRITE_RECHDR_LENGTH;
  if (block->binbuf < rhl) {
    rec->state |= REC_NOHDR | REC_EMPTY;
    empty_block(block);
    return false;
  }

  uint8_t* p = reinterpret_cast<uint8_t*>(block->bufp);
  uint32_t VolSessionId, VolSessionTime;
  if (block->block_version == 1) {
    VolSessionId = unserial_uint32(&p);
    VolSessionTime = unserial_uint32(&p);
  } else {
    VolSessionId = block->VolSessionId;
    VolSessionTime = block->VolSessionTime;
  }
  int32_t FileIndex = unserial_int32(&p);
  int32_t Stream = unserial_int32(&p);
  uint32_t data_bytes = unserial_uint32(&p);
  // The header is consumed before the checks, so after REC_NOMATCH the block stands at that
  // record's data and not at a header.
  block->bufp += rhl;
  block->binbuf -= rhl;
  uint32_t room = block->binbuf;

  if (rec->remainder && (rec->VolSessionId != VolSessionId || rec->VolSessionTime != VolSessionTime)) {
    rec->state |= REC_NOMATCH;
    return false;
  }

  if (Stream < 0) {
    rec->state |= REC_CONT;
    // INT32_MIN has no positive form; it is no stream of ours.
    int32_t positive = Stream == INT32_MIN ? INT32_MAX : -Stream;
    if (rec->remainder && rec->Stream != positive) {
      rec->state |= REC_NOMATCH;
      return false;
    }
    // A continuation with no start gathered, as when reading begins in the middle of a split
    // record, is taken as a record of its own.
    if (!rec->remainder) rec->data_len = 0;
    rec->Stream = positive;
  } else {
    rec->Stream = Stream;
    rec->data_len = 0;
  }

  rec->VolSessionId = VolSessionId;
  rec->VolSessionTime = VolSessionTime;
  rec->FileIndex = FileIndex;
  note_file_index(block, FileIndex);

  // A length of 1048576 passes and 1048577 does not. After such a header the position of the next
  // one is unknown, so the rest of the block is dropped.
  if (data_bytes > MAX_RECORD_DATA) {
    rec->state |= REC_NOHDR | REC_EMPTY;
    empty_block(block);
    Jmsg(dcr ? dcr->jcr : nullptr, M_WARNING, 0,
         "Sanity check failed. maxlen=%d datalen=%d. Block discarded.\n", MAX_RECORD_DATA + 1,
         data_bytes);
    return false;
  }
  // A split record gathers at most MAX_RECORD_DATA bytes per piece; the
  // total is bounded by what fits in 32 bits.
  if ((uint64_t)rec->data_len + data_bytes > UINT32_MAX - 1) {
    rec->state |= REC_NOHDR | REC_EMPTY;
    empty_block(block);
    return false;
  }
  // The buffer may move, so the pointer is stored again; the bound above keeps the added byte from
  // wrapping the 32-bit size.
  rec->data = check_pool_memory_size(rec->data, rec->data_len + data_bytes + 1);

  if (data_bytes > room) {
    memcpy(rec->data + rec->data_len, block->bufp, room);
    block->bufp += room;
    block->binbuf -= room;
    rec->data_len += room;
    // While reading, this is a flag and not a count; the next piece is appended at data_len.
    rec->remainder = 1;
    rec->state |= REC_PARTIAL | REC_EMPTY;
    return true;
  }
  memcpy(rec->data + rec->data_len, block->bufp, data_bytes);
  block->bufp += data_bytes;
  block->binbuf -= data_bytes;
  rec->data_len += data_bytes;
  rec->remainder = 0;
  return true;
}

const char* FI_to_ascii(char* buf, int fi) {
  if (fi >= 0) {
    snprintf(buf, 30, "%d", fi);
    return buf;
  }
  // Known label codes return a constant string and leave buf untouched, so callers must use the
  // returned pointer.
  switch (fi) {
    case PRE_LABEL: return "PRE_LABEL";
    case VOL_LABEL: return "VOL_LABEL";
    case EOM_LABEL: return "EOM_LABEL";
    case SOS_LABEL: return "SOS_LABEL";
    case EOS_LABEL: return "EOS_LABEL";
    case EOT_LABEL: return "EOT_LABEL";
    default:
      snprintf(buf, 30, "unknown: %d", fi);
      return buf;
  }
}
