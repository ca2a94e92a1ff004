// The daemon-wide list of volumes in use: which device holds which volume,
// so that no volume is ever mounted by two devices.
#pragma once

#include <string>

class DEVICE;
struct DCR;

// One entry: the volume name, the device holding it (null for a claim not
// yet on a device) and the DCR that entered it (null once that DCR is gone).
struct IN_USE_VOLUME {
  std::string vol_name;
  DEVICE* dev;
  DCR* dcr;
};

// Creates the list (nothing when it exists) and installs the device-layer
// hooks new_volume and free_volume, keeping every other hook in force. Start-up, after init_reservations_lock.
void create_volume_list();
// Prints the entries left at debug level 100 and empties the list.
void free_volume_list();

// Enters `name` for the DCR's device (every other entry of that device goes
// first, unless the device has writers: the volume being written is never
// dropped). True when entered, or already listed on the DCR's device. Listed
// on another device: false; the entry moves to the DCR's device only when
// its holder is idle (checked and changed under the holder's device lock,
// never waiting for it); a busy holder keeps it.
// Takes the reservations lock, then the list lock.
bool new_volume(DCR* dcr, const char* name);
// Whether `name` is listed; its entry is copied to `out` (may be null).
bool find_volume(const char* name, IN_USE_VOLUME* out);
// Forgets the device's volume (by its mounted name, else the first entry of
// the device) and empties the mounted name; true when an entry went.
bool free_volume(DEVICE* dev);
// Forgets every claim entered by the DCR that its device does not hold; the
// entries its device does hold no longer point to the DCR. Called before a
// DCR is freed.
void free_unused_volume(DCR* dcr);
// True when the DCR's VolumeName is listed on another device that is
// reading, has writers or has reservations.
bool is_volume_in_use(DCR* dcr);
// One line per entry in name order: "%s on device %s\n" or "%s\n".
void list_volumes(void (*sendit)(const char* msg, int len, void* ctx), void* ctx);
