// Bootstrap matching: whether a record read is wanted by a job's bootstrap,
// the progress marks on its entries, the block test by header alone, and the
// entry to position the device to next.
#pragma once

#include <cstdint>

class DEVICE;
struct BSR;
struct DEV_BLOCK;
struct DEV_RECORD;
struct Session_Label;
struct Volume_Label;

// 1: the record is wanted; 0: it is not; -1: it is not and every entry is
// done. A null bootstrap wants everything. `volume` is the mounted volume's
// label, `session` the start-of-session label of the record's own session
// (zeroed when none was read). Marks passed ranges and finished entries done
// and keeps the root's reposition flag; an entry with a Count and FileIndex
// ranges is put in the record's bsr.
int32_t match_bsr(BSR* bsr, DEV_RECORD* rec, const Volume_Label* volume, const Session_Label* session);

// False when the block's header shows that no entry can want its records
// (only with fast_reject on a version 2 block); true otherwise.
bool match_bsr_block(BSR* bsr, const DEV_BLOCK* block);

// Counts one file for the entry in the record's bsr (clearing it) and tells
// whether that entry has now found all its Count files (it is marked done).
bool is_this_bsr_done(BSR* bsr, DEV_RECORD* rec);

// The entry to position to on the mounted volume: the undone entry naming
// it with the lowest volume file, then the lowest block, then the first.
// Null unless the bootstrap allows positioning, asks for it and the device
// can position by block; sets the root's mount_next_volume when the volume
// has nothing more to offer.
BSR* find_next_bsr(BSR* root, DEVICE* dev);
