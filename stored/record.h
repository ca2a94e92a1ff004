// Records (DEV_RECORD): the record header in its two versions, packing a
// record into blocks, unpacking records from a block read, stream names.
#pragma once

#include <cstdint>

#include "lib/dlist.h"
#include "lib/mem_pool.h"
#include "lib/stream_names.h"

struct DCR;
struct DEV_BLOCK;
struct BSR;

// Record headers: version 2 (FileIndex, Stream, length) and version 1,
// which also carries the session id and time in each record header.
constexpr uint32_t WRITE_RECHDR_LENGTH = 12;
constexpr uint32_t RECHDR1_LENGTH = 20;
// Largest data length a record header may announce.
constexpr uint32_t MAX_RECORD_DATA = 1048576;

// Label codes carried in a label record's FileIndex.
enum {
  PRE_LABEL = -1,
  VOL_LABEL = -2,
  EOM_LABEL = -3,
  SOS_LABEL = -4,
  EOS_LABEL = -5,
  EOT_LABEL = -6,
};

// Record state bits.
enum : uint32_t {
  REC_NOHDR = 0x1,                 // no record header could be read
  REC_PARTIAL = 0x2,               // the record continues in the next block
  REC_EMPTY = 0x4,                 // the block is used up
  REC_NOMATCH = 0x8,               // header of another session or stream
  REC_CONT = 0x10,                 // the piece just read was a continuation
  REC_FROM_TAPE = 0x20,            // read from a tape
};

// Stream numbers.
enum {
  STREAM_UATTR = 1,
  STREAM_FILE_DATA = 2,
  STREAM_MD5_DIGEST = 3,
  STREAM_GZIP_DATA = 4,
  STREAM_UNIX_ATTR_EX = 5,
  STREAM_SPARSE_DATA = 6,
  STREAM_SPARSE_GZIP_DATA = 7,
  STREAM_PROGRAM_NAMES = 8,
  STREAM_PROGRAM_DATA = 9,
  STREAM_SHA1_DIGEST = 10,
  STREAM_WIN32_DATA = 11,
  STREAM_WIN32_GZIP_DATA = 12,
  STREAM_MACOS_RSRC = 13,
  STREAM_HFSPLUS_ATTR = 14,
  STREAM_SHA256_DIGEST = 17,
  STREAM_SHA512_DIGEST = 18,
  STREAM_SIGNED_DIGEST = 19,
  STREAM_ENCRYPTED_FILE_DATA = 20,
  STREAM_ENCRYPTED_WIN32_DATA = 21,
  STREAM_ENCRYPTED_SESSION_DATA = 22,
  STREAM_ENCRYPTED_FILE_GZIP_DATA = 23,
  STREAM_ENCRYPTED_WIN32_GZIP_DATA = 24,
  STREAM_ENCRYPTED_MACOS_RSRC = 25,
};

// The digest kind of a stream (its stream number), 0 for a stream that is
// not a file digest.
inline int crypto_digest_stream_type(int32_t stream) {
  switch (stream) {
    case STREAM_MD5_DIGEST:
    case STREAM_SHA1_DIGEST:
    case STREAM_SHA256_DIGEST:
    case STREAM_SHA512_DIGEST:
      return stream;
    default:
      return 0;
  }
}

struct DEV_RECORD {
  dlink link{};                    // the reading loop's list of open sessions
  uint32_t File = 0;               // device file when the record's block was read
  uint32_t Block = 0;              // BlockNumber of that block
  uint32_t VolSessionId = 0;
  uint32_t VolSessionTime = 0;
  int32_t FileIndex = 0;           // from 1, or a negative label code
  int32_t Stream = 0;              // positive in the record
  uint32_t data_len = 0;           // bytes in data
  uint32_t remainder = 0;          // writing: bytes not yet placed; reading: 1 while split
  uint32_t state = 0;              // REC_* bits
  BSR* bsr = nullptr;
  POOLMEM* data = nullptr;         // the record's data, grown as needed
  int32_t match_result = 0;
};

// A zeroed record with an empty data buffer; free with free_record.
DEV_RECORD* new_record();
// Clears the record's identity, lengths and transient state bits.
void empty_record(DEV_RECORD* rec);
void free_record(DEV_RECORD* rec);

// Places as much of the record as fits into the block: true when the record
// is complete; false when the block is full and the caller must write it and
// call again with the same record. Requires binbuf == bufp - buf <= buf_len.
bool write_record_to_block(DEV_BLOCK* block, DEV_RECORD* rec);

// Whether the whole record, header included, fits into the block now; when
// true the record is marked started so it goes out behind a continuation
// header.
bool can_write_record_to_block(DEV_BLOCK* block, DEV_RECORD* rec);

// Takes the next record, or the next piece of a split record, out of a
// block that was read. True with REC_PARTIAL clear: the record is complete;
// true with REC_PARTIAL: read the next block and call again. False: the block
// is used up (REC_EMPTY), or the header belongs to another session or stream
// (REC_NOMATCH; the header is consumed). Never reads past binbuf.
bool read_record_from_block(DCR* dcr, DEV_BLOCK* block, DEV_RECORD* rec);

// FileIndex as text: the number, a label code's name, or "unknown: %d".
// `buf` must hold at least 30 bytes.
const char* FI_to_ascii(char* buf, int fi);

