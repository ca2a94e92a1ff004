// The append data path: File daemon data messages into records and volume blocks.
#pragma once

#include <cstdint>

struct BSOCK;
struct JCR;
struct DCR;
struct DEV_RECORD;
struct SD_JCR;

// Parses a File daemon data header: optional leading white space, the
// FileIndex in decimal digits, one white-space character, the Stream in
// decimal digits; anything after the Stream is ignored. No sign is allowed
// on either number. False for any other text or a value above INT32_MAX.
bool parse_data_header(const char* msg, int32_t* file_index, int32_t* stream);

// True for the streams whose records also go to the Director: attributes
// (1, 5) and the digests (3, 10, 17, 18).
bool is_attribute_stream(int32_t stream);

// Receives each attribute-bearing record for the Director (the record's data
// points into the File daemon connection's buffer: copy what is kept). False
// ends the append with "Error updating file attributes"; the error text is
// taken from the job's Director connection.
using append_attr_sink = bool (*)(DCR* dcr, DEV_RECORD* rec, void* ctx);

// Writes the start-of-session label, answers "3000 OK data\n" and runs the
// header and data loops on `fd` until the end-of-data signal where a header is
// expected. Each data message becomes one record of the job's session in
// dcr->block, pointing at the connection's buffer (no copy). Attribute
// records go to `sink` unless `send_attributes` is false. Requires the DCR's
// device open for appending with a volume labelled. False after any fault of
// the stream, the device or the sink, with a job message; the job's status
// is then 'E'. JobFiles and JobBytes of the job count what was written.
bool append_data_stream(SD_JCR* jcr, DCR* dcr, BSOCK* fd, bool send_attributes, append_attr_sink sink,
                        void* ctx);

// Writes the end-of-session label and flushes the last block. Under the
// device lock, so it waits for another job's volume change to end and
// writes on the volume the device then holds (a spooling job's label and
// block go to its spool). False, with a job message and status 'E', when
// either fails or no volume is left open for appending.
bool append_end_session_label(SD_JCR* jcr, DCR* dcr);

// The File daemon's "append data" on an open append session: acquires the
// job's write device for appending, runs the data stream, answers
// "3000 OK append data\n" (also after a failure), reports the transfer rate,
// writes the end-of-session label and releases the device (JobMedia record,
// catalog update). The remaining session commands are served by the caller's
// command loop. A spooling job's blocks reach the volume at the end (and
// each time its spool limit is reached); its spooled attributes go to the
// Director after the release, and only when the job went well. False, with
// status 'E', after any fault, including a failed JobMedia record or a
// spool that cannot be opened, copied or sent.
bool do_append_data(JCR* jcr);
