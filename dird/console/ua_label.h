// The console's label and relabel commands: one volume, or every barcode an autochanger reports.
#pragma once

#include <cstdint>

struct UAContext;
struct STORE;
struct MEDIA_DBR;
struct POOL_DBR;

// "label" (one volume, or with "barcodes" every named slot of the changer)
// and "relabel" (a Purged or Recycle volume gets a new name). Both return 1.
int label_cmd(UAContext* ua, const char* cmd);
int relabel_cmd(UAContext* ua, const char* cmd);

// Asks the write storage's Storage daemon to label (or relabel from
// `omr`) the volume `mr` in `drive`, then creates or updates its catalog
// record in the pool `pr`. False, after the reason was shown, when the
// label was not written or the record not stored.
bool send_label_request(UAContext* ua, MEDIA_DBR* mr, MEDIA_DBR* omr, POOL_DBR* pr, bool relabel,
                        bool media_record_exists, int drive);

// The drive of a device command on `store`: the "drive" argument, 0 for a
// single drive, else asked; the drive count is learnt from the Storage
// daemon once. -1 when refused or cancelled.
int get_label_drive(UAContext* ua, STORE* store);

// True, after "Maximum pool Volumes=%d reached.\n", when the pool holds its
// Maximum Volumes; `pr` is read again so the count is the catalog's.
bool pool_is_full(UAContext* ua, POOL_DBR* pr);

// Adds `delta` to the pool's NumVols in one statement, so that concurrent
// changes are not lost; a count lowered below 0 becomes 0. False after the
// catalog's error.
bool change_pool_volume_count(UAContext* ua, uint32_t pool_id, int delta);

// Records that the volume `MediaId` is in `slot` of the changer
// `StorageId` (InChanger 1, and Enabled when `enabled` is 0 or more),
// writing only those columns: a job may be writing the volume's counts.
// False with the catalog's error on the handle.
bool set_volume_in_slot(UAContext* ua, uint32_t MediaId, int32_t slot, uint32_t StorageId, int enabled);

// Counts `n` more volumes in the pool when they fit its Maximum Volumes as
// the catalog holds it at this moment: 1 when counted, 0 when they do not
// fit (nothing changed), -1 after the catalog's error.
int reserve_pool_volumes(UAContext* ua, uint32_t pool_id, int n);
