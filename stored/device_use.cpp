// Loudly failing forms of the device use and data path calls, in force until those parts are built.
#include "stored/device_use.h"

#include <cstring>

#include "lib/bsock.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/dcr.h"

namespace {

void send_line(SD_SENDIT sendit, void* ctx, const char* text) {
  sendit(text, (int)strlen(text), ctx);
}

}  // namespace

void list_spool_stats(SD_SENDIT sendit, void* ctx) {
  send_line(sendit, ctx, "Spooling statistics are not available yet.\n");
}
