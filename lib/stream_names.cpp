// Names of the data streams of a backup record, for messages and dumps.
#include "lib/stream_names.h"

#include <cstdio>

namespace {

// Names of streams 1 to 25; null where a stream prints as its number.
const char* const stream_names[26] = {
    nullptr,
    "UATTR", "DATA", "MD5", "GZIP", "UNIX-ATTR-EX", "SPARSE-DATA", "SPARSE-GZIP",
    "PROG-NAMES", "PROG-DATA", "SHA1", "WIN32-DATA", "WIN32-GZIP", "MACOS-RSRC",
    "HFSPLUS-ATTR", nullptr, nullptr, "SHA256", "SHA512", "SIGNED-DIGEST", "ENCRYPTED-FILE",
    "ENCRYPTED-WIN32-DATA", "ENCRYPTED-SESSION-DATA", "ENCRYPTED-GZIP", "ENCRYPTED-WIN32-GZIP",
    "ENCRYPTED-MACOS-RSRC",
};

// Continuation streams carry the negated number, so entry n here must match entry n of
// stream_names, including the nulls at 15 and 16.
const char* const cont_stream_names[26] = {
    nullptr,
    "contUATTR", "contDATA", "contMD5", "contGZIP", "contUNIX-ATTR-EX", "contSPARSE-DATA",
    "contSPARSE-GZIP", "contPROG-NAMES", "contPROG-DATA", "contSHA1", "contWIN32-DATA",
    "contWIN32-GZIP", "contMACOS-RSRC", "contHFSPLUS-ATTR", nullptr, nullptr, "contSHA256",
    "contSHA512", "contSIGNED-DIGEST", "contENCRYPTED-FILE", "contENCRYPTED-WIN32-DATA",
    "contENCRYPTED-SESSION-DATA", "contENCRYPTED-GZIP", "contENCRYPTED-WIN32-GZIP",
    "contENCRYPTED-MACOS-RSRC",
};

}  // namespace

// Stream 2 gives "DATA", -2 gives "contDATA" and 15 gives "15", as it has no name. A negative `fi`
// forces the number whatever the stream. Use the returned pointer, not `buf`: for a named stream
// it is a constant string and `buf` is left unwritten.
const char* stream_to_ascii(char* buf, int stream, int fi) {
  if (fi >= 0) {
    if (stream > 0 && stream <= 25 && stream_names[stream]) return stream_names[stream];
    if (stream < 0 && stream >= -25 && cont_stream_names[-stream]) return cont_stream_names[-stream];
  }
  snprintf(buf, 30, "%d", stream);
  return buf;
}
