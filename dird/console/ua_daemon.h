// Console commands that reach the Storage and File daemons: setdebug, mount/unmount/release relays, estimate.
#pragma once

#include <vector>

struct UAContext;
struct STORE;
struct CLIENT;

// Sets the debug level (and trace flag, -1 leaves it) of the Director, one
// Storage daemon, one File daemon or all of them. Returns 1.
int setdebug_cmd(UAContext* ua, const char* cmd);
void do_storage_setdebug(UAContext* ua, STORE* store, int level, int trace_flag);
void do_client_setdebug(UAContext* ua, CLIENT* client, int level, int trace_flag);
void do_all_setdebug(UAContext* ua, int level, int trace_flag);

// The Storage and Client resources the console may use, in configuration
// order, without a second resource for an address and port already listed:
// each daemon once. Takes the resource lock while it collects.
void distinct_daemons(UAContext* ua, std::vector<STORE*>* stores, std::vector<CLIENT*>* clients);

// Ask a Storage daemon to mount, unmount or release the first device of a
// Storage and relay its answer. Return 1.
int mount_cmd(UAContext* ua, const char* cmd);
int unmount_cmd(UAContext* ua, const char* cmd);
int release_cmd(UAContext* ua, const char* cmd);

// Asks a File daemon what a backup of a Job's FileSet at a level would
// save ("listing": the file names too) and relays its answer. Returns 1.
int estimate_cmd(UAContext* ua, const char* cmd);
