// The record reading loop through which every job reads volumes back:
// blocks taken apart into records, split records gathered per job session,
// bootstrap matching, positioning forward, and volume changes.
#pragma once

#include <cstddef>

class DEVICE;
struct DCR;
struct DEV_RECORD;
struct JCR;

// Called for every wanted data record, every label record but end-of-medium
// ones (match_result 1 when the block's header is wanted, else 0), the first
// record of each newly mounted volume and a closing EOT_LABEL record; false
// stops the loop. The record belongs to the loop and may be changed.
typedef bool (*READ_RECORD_CB)(DCR* dcr, DEV_RECORD* rec);
// Mounts the next volume and reads its label; false when there is none.
typedef bool (*READ_MOUNT_CB)(DCR* dcr);

// Reads the DCR's device (acquired for reading, first volume mounted) to the
// end of all volumes, or until the job's bootstrap wants nothing more.
// Returns false when the job was canceled, a read failed beyond recovery,
// the record after a mount could not be read, or a callback said false;
// after the last volume the record callback's answer to the EOT_LABEL record.
bool read_records(DCR* dcr, READ_RECORD_CB record_cb, READ_MOUNT_CB mount_cb);

// The names of the record's state bits ("partial,empty"), empty when none,
// into `buf` of `size` bytes (40 is enough). Returns buf.
const char* rec_state_to_str(const DEV_RECORD* rec, char* buf, size_t size);

// After a failed read: one error job message from the drive's status word,
// or none for a drive on line that shows nothing unusual.
void display_tape_error_status(JCR* jcr, DEVICE* dev);
