// Data and attribute spooling: a job's blocks go to a spool file on disk and
// are copied to the volume in one stretch (despooling); its attributes wait
// in a file of their own and reach the Director only at the commit.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "stored/device_use.h"

struct BSOCK;
struct DCR;
struct JCR;

// One spooled block in the data spool file: this header, in host byte
// order, then `len` bytes of the block buffer (its header area first, still
// unfilled: the block header is made when the block goes to the volume).
struct SPOOL_BLOCK_HEADER {
  int32_t FirstIndex;
  int32_t LastIndex;
  uint32_t len;
};
static_assert(sizeof(SPOOL_BLOCK_HEADER) == 12, "spool block header is 12 bytes");

// Opens the data spool file when the job spools data (never on a DVD) and
// turns spooling on; the job then spools its attributes too. True when no
// spooling is asked for. False, with a fatal job message, when the spool
// directory is not private to the daemon, a name part fails its check or
// the file cannot be created (it is created exclusively, never through a
// link).
bool begin_data_spool(DCR* dcr);

// Closes and deletes the spool file without copying it; true.
bool discard_data_spool(DCR* dcr);

// Copies what is spooled to the volume (the device stays locked for the
// caller's end of job: release_device unlocks it) and closes the file. True
// when not spooling. False when the copy failed; the file is closed anyway.
bool commit_data_spool(DCR* dcr);

// Closes and deletes the data spool file, counts it in the statistics and
// turns spooling off; true.
bool close_data_spool_file(DCR* dcr);

// The device layer's spooling hook: appends the DCR's block to the spool
// file, copying the file to the volume first when the job's or the device's
// spool limit is reached. After a write error the first failure is reported
// as an error, the file is copied to the volume and the write retried; only
// a second failure (or a failing copy) is fatal. True when the block is
// spooled (the block is then emptied).
bool write_block_to_spool_file(DCR* dcr);

// Copies every spooled block to the volume under the device lock and empties
// the file (after an early copy the job spools on in a new file of the same
// name while the old one is emptied in the background). commit: the last copy of the job, whose device stays locked
// (dcr->device_locked) for the caller. False, with a fatal job message, on a
// read or device error or a canceled job; the blocks already written stay.
bool despool_data(DCR* dcr, bool commit);

// Attribute spooling on the job's Director connection. begin: creates the
// attribute spool file (exclusively, in the working directory) when the job
// spools attributes and sends any; false with a fatal job message when that
// fails. are_attributes_spooled: the job spools attributes and the file
// exists.
bool begin_attribute_spool(JCR* jcr);
bool are_attributes_spooled(JCR* jcr);

// Sends the spooled attributes to the Director and deletes the file. True
// without spooling. A job that has failed or was canceled never sends them:
// the file is discarded and the result is false. False also, with a fatal
// job message, when the file cannot be sized or sent.
bool commit_attribute_spool(JCR* jcr);

// Deletes the attribute spool file without sending it; true.
bool discard_attribute_spool(JCR* jcr);

// Closes and deletes the connection's attribute spool file, if any, and
// turns its spool mode off; true.
bool close_attr_spool_file(JCR* jcr, BSOCK* bs);

// Progress of sending spooled attributes: `size` more bytes have gone.
void update_attr_spool_size(ssize_t size);

// Test seam: the write the data spool uses (null: ::write), so that a test
// can fail one write the way a full disk does.
using spool_write_fn = ssize_t (*)(int fd, const void* buf, size_t len);
void set_spool_write(spool_write_fn fn);

// The spooling statistics as counted now (for the status report and tests).
struct SPOOL_STATS {
  uint32_t data_jobs;        // jobs spooling data now
  uint32_t attr_jobs;        // jobs spooling attributes now
  uint32_t total_data_jobs;  // data spool files closed since start
  uint32_t total_attr_jobs;  // attribute spool files closed since start
  uint64_t max_data_size;    // peak bytes in data spool files
  uint64_t max_attr_size;    // peak attribute bytes waiting to be sent
  uint64_t data_size;        // bytes in data spool files now
  uint64_t attr_size;        // attribute bytes spooled and not yet sent
};
SPOOL_STATS spool_stats_snapshot();
