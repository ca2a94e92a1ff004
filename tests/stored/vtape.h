// A file-backed virtual tape drive behind the tape interface, for tests:
// variable or fixed records, file marks, end of data, a capacity that ends
// writes with ENOSPC, and injectable faults.
#pragma once

#include <cstdint>

namespace vtape {

// Installs the virtual drive as the tape interface's binding (and removes
// it). While installed, tape_open(path) opens the drive whose medium is the
// file `path` (created when missing).
void install();
void uninstall();

// Forgets every drive's settings and faults (media files stay).
void reset();

// Bytes the medium holds (records and marks, 4 bytes of overhead each);
// 0 means unlimited. A record beyond it fails with ENOSPC; file marks still
// fit (the early-warning zone of a drive).
void set_capacity(const char* path, uint64_t bytes);

// What a fault hits: a read, a write, or one MTIOCTOP operation.
// MTIOCTOP operations are named by their MT code.
enum { VT_READ = -1, VT_WRITE = -2 };

// The next `times` calls of `what` fail with -1 and `err`.
void inject(const char* path, int what, int err, int times);

// The drive refuses MTIOCTOP `mtop` with ENOTTY from now on.
void refuse_op(const char* path, int mtop);

// Calls of MTIOCTOP `mtop` made so far on the drive.
int op_count(const char* path, int mtop);

// Records and marks on the medium, as text: "D<len>" for a record, "M" for
// a file mark, separated by blanks.
const char* layout(const char* path);

}  // namespace vtape
