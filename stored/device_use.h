// Calls into device reservation, acquisition, mounting and the data paths, which other parts of the daemon provide.
//
// Until those parts are built every call here fails loudly: it reports
// "... is not available yet" and returns its failure value, so a Director or
// File daemon gets a clear refusal, never a false success.
#pragma once

#include <cstdint>

class DEVICE;
struct DCR;
struct JCR;
struct BSR;
class alist;

// Where report text goes: one call per line or block of lines.
typedef void (*SD_SENDIT)(const char* text, int len, void* ctx);

// Results of wait_for_sysop.
enum { WAIT_ERROR = 1, WAIT_TIMEOUT = 2, WAIT_POLL = 3, WAIT_MOUNT = 4, WAIT_WAKE = 5 };

// Director command "use storage=...": reserves a device for the session's
// job and answers on the Director connection. False ends the session.
bool use_cmd(JCR* jcr);

// Director device commands (label, relabel, mount, unmount, release,
// readlabel, autochanger) and "bootstrap" on a Director session. Each answers
// with numbered reply lines; false ends the session.
bool device_cmd(JCR* jcr, const char* command_word);

// A DCR for the job on the device (null on failure, with a daemon message);
// the caller frees it with free_dcr.
DCR* new_dcr(JCR* jcr, DEVICE* dev);
void free_dcr(DCR* dcr);
// Frees a list of DIR_STORE_REQUESTs with their device name lists.
void free_store_list(alist* list);

// Reservation lock (taken after the device mutex, before the Director
// request mutex).
void lock_reservations();
void unlock_reservations();
// True when the DCR's VolumeName is in use on another device.
bool is_volume_in_use(DCR* dcr);
// Waits for the operator on the DCR's device (device blocked by the caller).
int wait_for_sysop(DCR* dcr);
// Wakes a job that waits for its device to be released.
void wake_device_release_waiters();

// Data paths of the File daemon session: the append data stream, the read
// (restore) stream and copy/migration without a File daemon. False on
// failure, with the reason as a job message.
bool do_append_data(JCR* jcr);
bool do_read_data(JCR* jcr);
bool do_mac(JCR* jcr);

// The bootstrap parser: a BSR tree from a file, or null with a job message.
BSR* parse_bsr(JCR* jcr, const char* fname);
void free_bsr(BSR* bsr);

// Status report sections of the reservation, volume and spool code.
void send_drive_reserve_messages(JCR* jcr, SD_SENDIT sendit, void* ctx);
void list_volumes(SD_SENDIT sendit, void* ctx);
void list_spool_stats(SD_SENDIT sendit, void* ctx);
