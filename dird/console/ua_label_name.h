// The rule for legal volume names.
#pragma once

struct UAContext;

// True when `name` is 1 to 127 characters of letters, digits, ":", ".",
// "-" and "_" (7-bit only). With a context the reason goes to the console.
bool is_volume_name_legal(UAContext* ua, const char* name);
