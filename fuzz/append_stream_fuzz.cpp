// Fuzz target: a File daemon's append stream as the Storage daemon reads it: data headers
// ("FileIndex Stream"), their data messages and end-of-data signals, with the rules on
// FileIndex order and streams, written to a file volume and its end of session.
//
// Input: lines, each one message of the File daemon (a line "<sig -N>" is that signal).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "stored/append.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/label.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"

namespace {

DEVRES g_res{};
DEVICE* g_dev = nullptr;
SD_JCR* g_jcr = nullptr;
DCR* g_dcr = nullptr;

// The Director's side as a job sees it: every catalog update succeeds, and no next
// volume comes when this one is full.
bool accept_dcr(DCR*) { return true; }
bool accept_update(DCR*, bool) { return true; }
bool accept_volume(DCR* dcr, int) {
  bstrncpy(dcr->VolCatInfo.VolCatName, dcr->VolumeName, sizeof(dcr->VolCatInfo.VolCatName));
  return true;
}
bool no_next_volume(DCR*, bool) { return false; }
void no_op_new_volume(DCR*, const char*) {}
void no_op_free_volume(DEVICE*) {}
bool keep_attribute(DCR*, DEV_RECORD*, void*) { return true; }

void setup() {
  static std::string dir = fuzz_peer::temp_dir("wyvorn-fuzz-append");
  static char name[] = "FuzzStorage";
  static char media[] = "File";
  g_res.hdr.name = name;
  g_res.archive_device = dir.data();
  g_res.media_type = media;
  g_res.device_type = DEV_TYPE_FILE;
  g_res.capabilities = CAP_LABEL;
  g_res.label_type = LABEL_NATIVE;
  g_res.max_block_size = 4096;  // small: a short stream still fills blocks
  g_res.max_rewind_wait = 5;
  g_res.max_open_wait = 5;
  DEV_CALLBACKS cb{};
  cb.dir_create_jobmedia_record = accept_dcr;
  cb.dir_update_volume_info = accept_update;
  cb.dir_get_volume_info = accept_volume;
  cb.mount_next_write_volume = no_next_volume;
  cb.new_volume = no_op_new_volume;
  cb.free_volume = no_op_free_volume;
  reset_dev_callbacks();
  set_dev_callbacks(cb);
  g_dev = init_dev(nullptr, &g_res);
  if (!g_dev) abort();
  g_jcr = new_jcr<SD_JCR>(nullptr);
  g_jcr->JobId = 42;
  bstrncpy(g_jcr->Job, "Backup.42.2026-12-21_20.00.00_01", sizeof(g_jcr->Job));
  g_jcr->JobType = 'B';
  g_jcr->JobLevel = 'F';
  g_jcr->VolSessionId = 7;
  g_jcr->VolSessionTime = 1766347200u;
  pm_strcpy(g_jcr->job_name, "Backup");
  pm_strcpy(g_jcr->fileset_name, "Full Set");
  pm_strcpy(g_jcr->fileset_md5, "c29tZSBkaWdlc3Q");
  pm_strcpy(g_jcr->client_name, "client-fd");
  g_dcr = new DCR;
  g_dcr->jcr = g_jcr;
  g_dcr->dev = g_dev;
  g_dcr->device = g_dev->device;
  g_dcr->block = new_block(g_dev);
  g_dcr->rec = new_record();
  g_dev->attached_dcr_list.append(g_dcr);
  g_dcr->is_attached = true;
  bstrncpy(g_dcr->pool_name, "Default", sizeof(g_dcr->pool_name));
  bstrncpy(g_dcr->pool_type, "Backup", sizeof(g_dcr->pool_type));
}

// A freshly labelled volume, open for appending at its end.
bool fresh_volume() {
  if (g_dev->is_open()) g_dev->close();
  if (!write_new_volume_label_to_dev(g_dcr, "Vol1", "Default", false, false)) return false;
  g_dev->close();
  bstrncpy(g_dcr->VolumeName, "Vol1", sizeof(g_dcr->VolumeName));
  if (g_dev->open(g_dcr, OPEN_READ_WRITE) < 0) return false;
  if (read_dev_volume_label(g_dcr) != VOL_OK || !g_dev->eod(g_dcr)) return false;
  g_dev->set_state(ST_APPEND);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Job messages of a job without a Messages resource go to standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fresh_volume()) abort();
  set_jcr_job_status(g_jcr, JOBSTAT_RUNNING);
  g_jcr->JobFiles = 0;
  g_jcr->JobBytes = 0;
  std::vector<std::string> msgs = fuzz_peer::lines_of(data, size, 400);
  fuzz_peer::Peer peer(msgs, false, "client");
  BSOCK* fd = peer.daemon();
  fd->jcr = g_jcr;
  append_data_stream(g_jcr, g_dcr, fd, size > 0 && (data[0] & 1), keep_attribute, nullptr);
  append_end_session_label(g_jcr, g_dcr);
  bnet_close(fd);
  peer.finish();
  return 0;
}
