// Calls into device reservation, acquisition, mounting and the data paths, which other parts of the daemon provide.
//
// Where a part is not built yet, its calls here fail loudly: they report
// "... is not available yet" and return their failure value, so a Director
// or File daemon gets a clear refusal, never a false success.
#pragma once

#include <cstdint>

class DEVICE;
struct DCR;
struct JCR;
struct BSR;

// Where report text goes: one call per line or block of lines.
typedef void (*SD_SENDIT)(const char* text, int len, void* ctx);

#include "stored/acquire.h"
#include "stored/bsr.h"
#include "stored/mount.h"
#include "stored/reserve.h"
#include "stored/vol_mgr.h"
#include "stored/wait.h"

// Data paths of the File daemon session: the append data stream, the read
// (restore) stream and copy/migration without a File daemon. False on
// failure, with the reason as a job message.
bool do_append_data(JCR* jcr);
bool do_read_data(JCR* jcr);
bool do_mac(JCR* jcr);


// Status report section of the spooling code (stored/spool.cpp): one line
// for data and one for attribute spooling, each only once it was used.
void list_spool_stats(SD_SENDIT sendit, void* ctx);
