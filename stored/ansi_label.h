// ANSI and IBM standard tape labels: the 80-byte VOL1, HDR/EOF/EOV records
// written around the volume's own labels so that other tape software can
// identify a tape, their reading and checking at mount, and the ASCII/EBCDIC
// tables IBM labels are translated with.
#pragma once

#include <cstddef>
#include <ctime>

struct DCR;

// Length of every label record on the tape.
constexpr size_t ANSI_LABEL_LEN = 80;

// Translate `count` bytes through the ASCII-to-EBCDIC or EBCDIC-to-ASCII
// table; dst and src may be the same buffer.
void ascii_to_ebcdic(char* dst, const char* src, size_t count);
void ebcdic_to_ascii(char* dst, const char* src, size_t count);

// Fills `out` with the record `id` ("VOL1", "HDR1", "HDR2", "EOF1", "EOF2",
// "EOV1", "EOV2") for volume `volname` (at most 6 characters) of
// `label_type` (LABEL_ANSI or LABEL_IBM, the latter translated to EBCDIC),
// dated `now` (UTC). False for an unknown id, type or a longer name.
bool build_ansi_label_record(char out[ANSI_LABEL_LEN], const char* id, int label_type, const char* volname,
                             time_t now);

// Whether `len` bytes read from a tape are an ANSI or IBM label record
// (HDR, EOF, EOV or VOL1, in ASCII or EBCDIC) rather than a block.
bool is_ansi_ibm_label_record(const char* buf, int len);

// The write hook: the label set of `kind` (ANSI_VOL_LABEL, ANSI_EOF_LABEL,
// ANSI_EOV_LABEL) on the DCR's tape, then a file mark. The end of the medium
// is accepted while writing EOF/EOV records only. False with a fatal job
// message on failure.
bool write_ansi_ibm_labels_to_tape(DCR* dcr, int kind, const char* volname);

// The read hook: reads and checks the labels at the start of the mounted
// tape against the DCR's VolumeName and sets the device's label_type.
// Returns a VOL_* code; the reason is left in the job's (or device's) errmsg.
int read_ansi_ibm_label(DCR* dcr);

// Installs both hooks, keeping the others in force.
void install_ansi_label_hooks();
