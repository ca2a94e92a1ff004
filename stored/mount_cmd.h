// Mount and unmount commands of devices that must be mounted before their
// volumes can be opened (CAP_REQMOUNT).
#pragma once

#include <string>
#include <vector>

#include "lib/mem_pool.h"

class DEVICE;

// The template with the mount codes (%a %e %m %n %v %%) expanded as one
// text; the output is emptied first.
void edit_mount_codes(DEVICE* dev, POOLMEM*& omsg, const char* tmpl);
// The program words of a mount, unmount, write-part or free-space command:
// split first, codes filled in inside each word. False with `errmsg`.
bool build_mount_command(DEVICE* dev, const char* tmpl, std::vector<std::string>& argv, POOLMEM*& errmsg);

// Runs the mount (mount=1) or unmount (0) command; retry=1 allows one more
// attempt. The reason of a failure is in the device's errmsg.
bool do_mount(DEVICE* dev, int mount, int retry);
// Mounts a device that requires it and is not mounted; else true.
bool mount_dev(DEVICE* dev, int retry);
// Unmounts a mounted device; else true.
bool unmount_dev(DEVICE* dev, int retry);

// Output of a mount command that is kept.
constexpr int MOUNT_OUTPUT_SIZE = 4000;
