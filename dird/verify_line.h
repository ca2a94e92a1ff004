// Verify lines from the File daemon: the attribute and digest lines a verify reads, scanned within the message.
#pragma once

#include <cstddef>
#include <cstdint>

// One line "FileIndex Stream Word" then, for an attribute stream (1 or 5),
// one blank, the file name ending with a null and the attribute text, which
// runs to the end of the message or to a null (a File daemon may add one, and
// more after it). The word is the file's verify option letters for an
// attribute stream, the digest text for a digest stream. Pointers point into
// the message; the attribute text need not end with a null there.
struct VerifyLine {
  long file_index;
  int stream;
  char word[101];           // at most 100 characters
  const char* fname;        // attribute streams only, else null
  const char* attr;         // attribute streams only, else null
  size_t attr_len;          // bytes of the attribute text at `attr`
};

// True for the attribute streams (1 and 5) whose line carries a name.
bool verify_attribute_stream(int stream);

// Scans `msg` of `len` bytes (the bytes after it are never read). False
// with the reason in `err` for a line whose three fields do not scan
// (`*fields` holds how many did), or an attribute line whose name lacks its
// terminating null or that has no attribute text.
bool scan_verify_line(const char* msg, int32_t len, VerifyLine* out, int* fields, char* err, int errlen);
