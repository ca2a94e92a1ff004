// Loudly failing forms of the device use and data path calls, in force until those parts are built.
#include "stored/device_use.h"

#include <cstring>

#include "lib/bsock.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/dcr.h"

namespace {

void not_yet(JCR* jcr, const char* what) {
  Jmsg(jcr, MSG_ERROR, 0, "%s is not available yet.\n", what);
}

void send_line(SD_SENDIT sendit, void* ctx, const char* text) {
  sendit(text, (int)strlen(text), ctx);
}

}  // namespace

bool do_read_data(JCR* jcr) {
  not_yet(jcr, "Reading data for a restore");
  return false;
}

bool do_mac(JCR* jcr) {
  not_yet(jcr, "Copy, migration and archive jobs");
  return false;
}

BSR* parse_bsr(JCR* jcr, const char*) {
  not_yet(jcr, "Reading by bootstrap");
  return nullptr;
}

void free_bsr(BSR* bsr) {
  if (bsr) Emsg(MSG_ERROR, 0, "Freeing a bootstrap is not available yet.\n");
}

void list_spool_stats(SD_SENDIT sendit, void* ctx) {
  send_line(sendit, ctx, "Spooling statistics are not available yet.\n");
}
