// Loudly failing forms of the device use and data path calls, in force until those parts are built.
#include "stored/device_use.h"

#include <pthread.h>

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

#if !WYVORN_HAVE_DEVICE_USE

namespace {
pthread_mutex_t reservation_mutex = PTHREAD_MUTEX_INITIALIZER;
}

bool use_cmd(JCR* jcr) {
  // The Director takes any line but "3000 OK use device" as a refusal.
  bnet_fsend(jcr->dir_bsock, "3924 Device reservation is not available yet.\n");
  bnet_sig(jcr->dir_bsock, NETSIG_EOD);
  return true;
}

DCR* new_dcr(JCR* jcr, DEVICE*) {
  not_yet(jcr, "Device acquisition");
  return nullptr;
}

void free_dcr(DCR* dcr) {
  // No DCR is ever made here, so one reaching this is a fault of its maker.
  if (dcr) Emsg(MSG_ERROR, 0, "Freeing a DCR is not available yet.\n");
}

// Without reservations there is no reservation state to keep or free, and
// nothing to set up at start-up.
void set_job_prefer_mounted_vols(JCR*, bool) {}
void free_job_reservations(JCR*) {}
void init_reservations_lock() {}
void term_reservations_lock() {}
void install_device_use_hooks() {}
void free_volume_list() {}

void lock_reservations() { pthread_mutex_lock(&reservation_mutex); }
void unlock_reservations() { pthread_mutex_unlock(&reservation_mutex); }

bool is_volume_in_use(DCR*) {
  // Without the in-use list every volume counts as taken, so none is
  // written to by two devices.
  return true;
}

bool new_volume(DCR* dcr, const char*) {
  not_yet(dcr ? dcr->jcr : nullptr, "The in-use volume list");
  return false;
}

bool free_volume(DEVICE*) { return false; }

int wait_for_sysop(DCR*) {
  Emsg(MSG_ERROR, 0, "Waiting for the operator is not available yet.\n");
  return WAIT_ERROR;
}

void wake_device_release_waiters() {}

void send_drive_reserve_messages(JCR*, void (*)(const char*, int, void*), void*) {}

void list_volumes(void (*sendit)(const char* msg, int len, void* ctx), void* ctx) {
  send_line(sendit, ctx, "The in-use volume list is not available yet.\n");
}

#endif

bool device_cmd(JCR* jcr, const char* command_word) {
  bnet_fsend(jcr->dir_bsock, "3998 The \"%s\" command is not available yet.\n", command_word);
  bnet_sig(jcr->dir_bsock, NETSIG_EOD);
  return true;
}

bool do_append_data(JCR* jcr) {
  not_yet(jcr, "Writing backup data");
  return false;
}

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
