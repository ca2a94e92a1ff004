// Volume blocks (DEV_BLOCK): the block header in its two versions, writing a
// filled block to a device and reading and validating the next block.
#pragma once

#include <cstdint>

#include "lib/mem_pool.h"

class DEVICE;
struct DCR;
struct JCR;

// Block header lengths: version 1 (read only) and version 2 (written).
constexpr uint32_t BLKHDR1_LENGTH = 16;
constexpr uint32_t BLKHDR2_LENGTH = 24;
constexpr uint32_t BLKHDR_MAX_LENGTH = BLKHDR2_LENGTH;
// Buffer size of a device whose maximum block size is 0.
constexpr uint32_t BLOCK_SIZE_DEFAULT = 64512;
// Largest block length a header may announce on read.
constexpr uint32_t MAX_BLOCK_LENGTH = 1048577;
// Header tags.
constexpr char BLKHDR1_ID[] = "WV01";
constexpr char BLKHDR2_ID[] = "WV02";

struct DEV_BLOCK {
  DEVICE* dev = nullptr;           // device the block was made for
  uint32_t binbuf = 0;             // writing: bytes in buf incl. header; read: data not consumed
  uint32_t block_len = 0;          // read: length from the header
  uint32_t buf_len = 0;            // size of buf
  uint32_t block_number = 0;       // writing: next number; read: from the header
  uint32_t read_len = 0;           // bytes the last read returned
  uint32_t VolSessionId = 0;
  uint32_t VolSessionTime = 0;
  uint32_t read_errors = 0;        // bad blocks met by reads into this block
  int32_t block_version = 2;
  bool write_error_seen = false;   // the volume was closed on this block
  bool was_read = false;           // a read delivered a valid block
  int32_t FirstIndex = 0;          // first and last positive FileIndex in the block
  int32_t LastIndex = 0;
  uint32_t data_crc = 0;           // writing: bcrc32 of the crc_len bytes packed after the header
  uint32_t crc_len = 0;            // bytes data_crc covers; 0 after a read
  char* bufp = nullptr;            // writing: next record; read: next record header
  POOLMEM* buf = nullptr;          // the block image
};

// A new, empty version 2 block sized by the device's maximum block size
// (BLOCK_SIZE_DEFAULT when 0); free with free_block.
DEV_BLOCK* new_block(DEVICE* dev);
// Readies the block for filling (keeps block_version and block_number).
void empty_block(DEV_BLOCK* block);
void free_block(DEV_BLOCK* block);
// A copy with its own buffer.
DEV_BLOCK* dup_block(DEV_BLOCK* block);
// Writes the version 2 header for binbuf bytes, the checksum last: over the
// header and the running CRC of what was packed when that covers the block,
// else over the bytes of the buffer. Packed bytes must not be changed in
// place before the block is written.
void ser_block_header(DEV_BLOCK* block);

// Spools or writes the DCR's block, moving the job to a new volume when the
// current one is full; takes the device lock unless dcr->device_locked.
bool write_block_to_device(DCR* dcr);
// The size limit of the mounted volume (the device's maximum volume size or
// the catalog's maximum bytes) that a block of `len` bytes would reach; 0
// when it fits under both.
uint64_t refusing_volume_limit(const DEVICE* dev, uint32_t len);
// Writes the DCR's block to the device (lock held, device open). On failure
// the block keeps its contents; at the end of the volume the volume is closed.
bool write_block_to_dev(DCR* dcr);
// Closes the volume being written (JobMedia, file marks, catalog "Full"),
// even when the Director refuses the JobMedia record. False on any failure;
// *catalog_refused (may be null) tells whether the Director refused the
// JobMedia record or the volume update.
bool terminate_writing_volume(DCR* dcr, bool* catalog_refused = nullptr);
// After the end of a tape: reads back the last block written and reports.
void reread_last_block(DCR* dcr);

// Takes the device lock and reads the next block (read_block_from_dev).
bool read_block_from_device(DCR* dcr, bool check_block_numbers);
// Reads the next block into the DCR's block and validates it (lock held,
// device open). False at a file mark, end of tape, a read error or a bad
// block (the reason in the device's errmsg).
bool read_block_from_dev(DCR* dcr, bool check_block_numbers);

// The count of block read errors not reported, as one job message.
void print_block_read_errors(JCR* jcr, DEV_BLOCK* block);
// Debugging aid: prints the block header and its records.
void dump_block(DEV_BLOCK* block, const char* msg);
