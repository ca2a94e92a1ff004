// Device locking and blocking: the device lock, the blocked state owned by
// one thread, its hand-over to a Director command, and the volume change at
// the end of a medium.
#pragma once

#include <pthread.h>

#include <cstdint>

class DEVICE;
struct DCR;

// Blocked state saved while a Director command takes a device over.
struct s_steal_lock {
  pthread_t blocking_thread;
  int32_t dev_blocked;
  int32_t prev_blocked_code;
};

// Takes the device mutex; while another thread holds the device blocked,
// waits until it is unblocked. Returns holding the mutex.
void _lock_device(const char* file, int line, DEVICE* dev);
void _unlock_device(const char* file, int line, DEVICE* dev);
// Sets the blocked state for the calling thread; the caller holds the mutex
// and the device must not be blocked.
void _block_device(const char* file, int line, DEVICE* dev, int state);
// Clears the blocked state and wakes the waiters; the caller holds the mutex
// and the device must be blocked.
void _unblock_device(const char* file, int line, DEVICE* dev);
// Saves the blocked state into `hold`, blocks the device for the calling
// thread with `state` and releases the mutex (held on entry).
void _steal_device_lock(const char* file, int line, DEVICE* dev, s_steal_lock* hold, int state);
// Takes the mutex, restores the saved state and wakes the waiters; returns
// holding the mutex.
void _give_back_device_lock(const char* file, int line, DEVICE* dev, s_steal_lock* hold);

#define lock_device(d) _lock_device(__FILE__, __LINE__, (d))
#define unlock_device(d) _unlock_device(__FILE__, __LINE__, (d))
#define block_device(d, s) _block_device(__FILE__, __LINE__, (d), (s))
#define unblock_device(d) _unblock_device(__FILE__, __LINE__, (d))
#define steal_device_lock(d, p, s) _steal_device_lock(__FILE__, __LINE__, (d), (p), (s))
#define give_back_device_lock(d, p) _give_back_device_lock(__FILE__, __LINE__, (d), (p))

// Blocked as unmounted (with or without a waiting job).
bool is_device_unmounted(DEVICE* dev);

// Takes and releases the device's read-write lock for writing.
void dev_lock(DEVICE* dev);
void dev_unlock(DEVICE* dev);

// Opens an always-open tape at daemon start (other devices: true, nothing
// opened).
bool first_open_device(DCR* dcr);
// Opens a device for a job (write-only for stream devices, else read-write).
bool open_device(DCR* dcr);

// Sets the DCR's StartBlock and StartFile to where the device stands: block
// and file number on tape, the byte address (low and high 32 bits) on any
// other device; VolMediaId to the MediaId of the device's volume.
void set_start_position(DCR* dcr);

// Starts the DCR's JobMedia range at the device's position after a new
// volume (asking the Director for the volume's values when it changed) or a
// new tape file.
void set_new_volume_parameters(DCR* dcr);
void set_new_file_parameters(DCR* dcr);

// After a block write failed at the end of the medium (the volume closed):
// mounts the next volume, writes its label block and then the block that
// did not fit. Called and returns with the device mutex held; the device is
// unblocked in every outcome; on failure the DCR keeps its data block.
bool fixup_device_block_write_error(DCR* dcr);
