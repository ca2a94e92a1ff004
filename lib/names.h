// The rule for resource, job and volume names.
#pragma once

#include "lib/mem_pool.h"

// True when `name` is 1 to MAX_NAME_LENGTH - 1 (127) characters, each an
// ASCII letter, a digit, a blank or one of "-_.:". Otherwise false with the
// reason, without a line end, in `msg` (e.g. "Illegal character \"/\" in name.").
bool is_name_valid(const char* name, POOLMEM*& msg);

// The same test without a reason.
bool is_name_valid(const char* name);

// Whether `c` may stand in a volume name: an ASCII letter, a digit or one of
// ":.-_" (no blank, unlike other names: a volume name is also a file name).
bool is_volume_name_char(char c);
