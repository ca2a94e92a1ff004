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

bool device_cmd(JCR* jcr, const char* command_word) {
  bnet_fsend(jcr->dir_bsock, "3998 The \"%s\" command is not available yet.\n", command_word);
  bnet_sig(jcr->dir_bsock, NETSIG_EOD);
  return true;
}

bool do_read_data(JCR* jcr) {
  not_yet(jcr, "Reading data for a restore");
  return false;
}

bool do_mac(JCR* jcr) {
  not_yet(jcr, "Copy, migration and archive jobs");
  return false;
}

void list_spool_stats(SD_SENDIT sendit, void* ctx) {
  send_line(sendit, ctx, "Spooling statistics are not available yet.\n");
}
