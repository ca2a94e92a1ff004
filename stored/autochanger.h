// Autochangers: member drive set-up, the changer command's %-codes, the
// loaded slot, unloading, loading a wanted volume and the Director's
// list/slots/drives requests, each command under its changer lock.
#pragma once

#include <string>
#include <vector>

#include "lib/mem_pool.h"

struct BSOCK;
struct DCR;

// Gives member drives their changer's device and command; false (with a
// message per drive) when a member still lacks either. Start-up.
bool init_autochangers();

// The template with its %-codes expanded as one text, for messages and
// debug output; returns `omsg` (it may have moved to grow).
POOLMEM* edit_device_codes(DCR* dcr, POOLMEM*& omsg, const char* tmpl, const char* cmd);
// The program words of a changer or alert command: the template split into
// words first, the %-codes then filled in inside each word, so no value
// can change the command's shape. False with the reason in `errmsg`.
bool build_device_command(DCR* dcr, const char* tmpl, const char* cmd, std::vector<std::string>& argv,
                          POOLMEM*& errmsg);

// The slot in the drive: >0, 0 empty, -1 error or not an autochanger.
int get_autochanger_loaded_slot(DCR* dcr);
// Unloads the drive; `loaded` is the slot in it (0 none, -1 ask first).
bool unload_autochanger(DCR* dcr, int loaded);
// Loads the DCR's wanted volume: 1 in the drive, 0 the changer cannot help
// (ask the operator), -1 changer error.
int autoload_device(DCR* dcr, int writing, BSOCK* dir);
// The Director's "list", "slots" or "drives" request; replies on `dir`.
bool autochanger_cmd(DCR* dcr, BSOCK* dir, const char* command);
