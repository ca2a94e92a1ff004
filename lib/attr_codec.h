// The LStat text: file attributes encoded as sixteen base-64 integers.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Peers fix the form: sixteen fields separated by one blank, in the order
//   st_dev st_ino st_mode st_nlink st_uid st_gid st_rdev st_size st_blksize
//   st_blocks st_atime st_mtime st_ctime LinkFI flags data_stream
// each an integer in base 64, most significant digit first, digits
// "A-Za-z0-9+/" (A = 0), a leading "-" for a negative value, zero as "A".

// Room for the longest LStat text and its null.
constexpr size_t LSTAT_TEXT_SIZE = 16 * 13 + 1;

// Writes `value` in base 64 at `where` (at least 13 bytes), null-terminated.
// Returns the number of characters written.
int to_base64(int64_t value, char* where);

// Reads one base-64 integer at `p` (optional "-", then digits) and advances `p`
// past it. False, with `p` unchanged, when no digit follows or the value does
// not fit in 64 bits.
bool from_base64(const char*& p, int64_t* value);

// Writes the LStat text of `st` with the hard-link target `LinkFI` (0 for none)
// and `data_stream` into `buf` (LSTAT_TEXT_SIZE bytes). The flags field is 0:
// this platform has no file flags.
void encode_stat(char* buf, const struct stat* st, int32_t LinkFI, int32_t data_stream);

// Decodes an LStat text into `st` (zeroed first), the hard-link target into
// `*LinkFI` and, when the pointer is given, the data stream into `*data_stream`.
// False for any text that is not exactly sixteen fields of the form above, or
// whose value does not fit its field; the outputs are then unspecified.
bool decode_stat(const char* buf, struct stat* st, int32_t* LinkFI, int32_t* data_stream = nullptr);

// The FileIndex a hard link points to (the LinkFI field), 0 for none or for a
// text that decode_stat refuses; `st` receives the decoded attributes.
int32_t decode_LinkFI(const char* buf, struct stat* st);

// The ls-style text of a file mode, "drwxr-xr-x" (type letter, then owner,
// group and other permissions with s/S, t/T for the set-id and sticky bits),
// in `buf` (at least 11 bytes). Returns buf.
char* encode_mode(mode_t mode, char* buf);
