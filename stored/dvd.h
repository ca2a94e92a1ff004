// DVD volumes in parts: part 1 .. num_dvd_parts lie on the DVD under its
// mount point, a new part is spooled in the spool directory until the
// installation's write-part command burns it; together the parts form one
// volume addressed by byte offsets.
#pragma once

#include <cstdint>
#include <string>

class DEVICE;
struct DCR;

// The path of the device's current part: the spool directory (else the
// working directory) or the mount point, then the volume name, then for
// parts after the first "." and the part number. False (errmsg set) when
// the volume name is not a legal volume name or there is no directory:
// a part path never leaves its directory.
bool make_spooled_dvd_filename(DEVICE* dev, std::string& path);
bool make_mounted_dvd_filename(DEVICE* dev, std::string& path);

// The open hook: opens the current part (a part on the DVD read-only, a
// new part read-write, created exclusively without following links).
// Returns the descriptor (also set in dev->fd), -1 with errmsg.
int open_dvd_part(DEVICE* dev, DCR* dcr, int mode);

// Refreshes free_space with the free-space command (three tries); false
// with errmsg, free_space 0 and free_space_errno EPIPE when it fails.
bool update_dvd_freespace(DEVICE* dev);

// Burns the current spooled part with the write-part command; an empty
// part is dropped instead. A failure keeps the spooled file and marks the
// volume in error (not while truncating).
bool dvd_write_part(DCR* dcr);

// Closes the current part (burning it when spooled) and opens the next;
// the descriptor, or -1 with errmsg.
int dvd_open_next_part(DCR* dcr);

// Reopens part 1 in `mode`; true when open.
bool dvd_open_first_part(DCR* dcr, int mode);

// Seeks on the whole volume like lseek (SEEK_SET, SEEK_CUR and SEEK_END
// with offset 0), opening parts as needed; the volume offset or -1.
int64_t lseek_dvd(DCR* dcr, int64_t offset, int whence);

// Makes the DVD volume empty: burns an empty part 1 and tells the Director.
bool truncate_dvd(DCR* dcr);

// Whether the mount point holds only empty regular files (and ".keep").
bool check_can_write_on_non_blank_dvd(DCR* dcr);

// At the end of a writing job that asked for it (WritePartAfterJob), burns
// the current part when it holds data; false with a job message when that
// fails. True in every other case.
bool dvd_close_job(DCR* dcr);

// When the last job releases the device: drops the empty spooled part
// numbered num_dvd_parts, if any.
void dvd_remove_empty_part(DCR* dcr);

// Installs the DVD hooks, keeping the others in force.
void install_dvd_hooks();
