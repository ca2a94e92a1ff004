// Calls into device reservation, acquisition, mounting and the data paths, which other parts of the daemon provide.
//
// Where a part is not built yet, its calls here fail loudly: they report
// "... is not available yet" and return their failure value, so a Director
// or File daemon gets a clear refusal, never a false success. The device
// use calls switch to the real ones as soon as their headers exist.
#pragma once

#include <cstdint>

class DEVICE;
struct DCR;
struct JCR;
struct BSR;

// Where report text goes: one call per line or block of lines.
typedef void (*SD_SENDIT)(const char* text, int len, void* ctx);

#if __has_include("stored/reserve.h") && __has_include("stored/acquire.h") && \
    __has_include("stored/wait.h") && __has_include("stored/vol_mgr.h") &&   \
    __has_include("stored/mount.h")
#define WYVORN_HAVE_DEVICE_USE 1
#include "stored/acquire.h"
#include "stored/mount.h"
#include "stored/reserve.h"
#include "stored/vol_mgr.h"
#include "stored/wait.h"
#else
#define WYVORN_HAVE_DEVICE_USE 0

// Results of wait_for_sysop.
enum { WAIT_ERROR = 1, WAIT_TIMEOUT = 2, WAIT_POLL = 3, WAIT_MOUNT = 4, WAIT_WAKE = 5 };

// Director command "use storage=...": reserves a device for the session's
// job and answers on the Director connection. False ends the session.
bool use_cmd(JCR* jcr);

// A DCR for the job on the device (null on failure, with a job message);
// the caller frees it with free_dcr.
DCR* new_dcr(JCR* jcr, DEVICE* dev);
void free_dcr(DCR* dcr);

// The job's reservation state: PreferMountedVols of its job line, and the
// free of its storage requests and notes (for the record's free hook).
void set_job_prefer_mounted_vols(JCR* jcr, bool prefer);
void free_job_reservations(JCR* jcr);

// Start-up and shut-down of the reservation lock and the in-use volume
// list; the device layer's hooks of this part.
void init_reservations_lock();
void term_reservations_lock();
void install_device_use_hooks();
void free_volume_list();

// Reservation lock (taken after the device mutex, before the Director
// request mutex).
void lock_reservations();
void unlock_reservations();
// True when the DCR's VolumeName is in use on another device.
bool is_volume_in_use(DCR* dcr);
// Enters the DCR's volume as its device's in the in-use list; false when
// another device holds it. Forgets a device's volume (false: it had none).
bool new_volume(DCR* dcr, const char* name);
bool free_volume(DEVICE* dev);
// Waits for the operator on the DCR's device (device blocked by the caller).
int wait_for_sysop(DCR* dcr);
// Wakes the jobs that wait for a device to be released.
void wake_device_release_waiters();

// Status report sections of the reservation and volume code.
void send_drive_reserve_messages(JCR* jcr, void (*sendit)(const char* msg, int len, void* ctx),
                                 void* ctx);
void list_volumes(void (*sendit)(const char* msg, int len, void* ctx), void* ctx);
#endif

// Director device commands (label, relabel, mount, unmount, release,
// readlabel, autochanger) on a Director session. Each answers with numbered
// reply lines and the end-of-data signal; false ends the session.
bool device_cmd(JCR* jcr, const char* command_word);

// Data paths of the File daemon session: the append data stream, the read
// (restore) stream and copy/migration without a File daemon. False on
// failure, with the reason as a job message.
bool do_append_data(JCR* jcr);
bool do_read_data(JCR* jcr);
bool do_mac(JCR* jcr);

// The bootstrap parser: a BSR tree from a file, or null with a job message.
BSR* parse_bsr(JCR* jcr, const char* fname);
void free_bsr(BSR* bsr);

// Status report section of the spooling code.
void list_spool_stats(SD_SENDIT sendit, void* ctx);
