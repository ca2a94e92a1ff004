// Fuzz target: what a job's daemons send the Director. On the File daemon connection:
// job messages, status lines and attribute records, then the job's end lines. On the
// Storage daemon connection: catalog requests and updates, job messages, mount requests
// and status lines, answered from a catalog of their own.
//
// Input: the first byte picks the connection (even: File daemon, odd: Storage daemon);
// the rest are lines, each one message (a line "<sig -N>" is that signal). Seeds in
// fuzz/corpus/job_msgs_fuzz are lines the daemons send in the end-to-end tests.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cats/cats.h"
#include "dird/backup.h"
#include "dird/catreq.h"
#include "dird/dir_jcr.h"
#include "dird/dird_conf.h"
#include "dird/fd_cmds.h"
#include "dird/getmsg.h"
#include "fuzz/fuzz_peer.h"
#include "lib/jcr.h"
#include "lib/message.h"

namespace {

const char kJob[] = "NightlySave.2026-12-21_20.00.00_01";

B_DB* g_db = nullptr;
uint32_t g_pool_id = 0;
// The job's resources, as a configuration gives them.
STORE g_store{};
STORE_DEVICE g_device{};
alist* g_devices = nullptr;
POOL g_pool{};
JOB g_job{};

void make_volume(const char* name, const char* status) {
  MEDIA_DBR mr{};
  bstrncpy(mr.VolumeName, name, sizeof(mr.VolumeName));
  bstrncpy(mr.MediaType, "File", sizeof(mr.MediaType));
  bstrncpy(mr.VolStatus, status, sizeof(mr.VolStatus));
  mr.PoolId = g_pool_id;
  mr.Recycle = 1;
  mr.Enabled = 1;
  mr.VolRetention = 3600;
  db_create_media_record(nullptr, g_db, &mr);
}

DIR_JCR* new_job() {
  DIR_JCR* jcr = new_jcr<DIR_JCR>(nullptr);
  jcr->JobId = 7;
  bstrncpy(jcr->Job, kJob, sizeof(jcr->Job));
  jcr->JobType = JOBTYPE_BACKUP;
  jcr->JobLevel = LEVEL_FULL;
  jcr->start_time = 1700000000;
  jcr->db = g_db;
  jcr->wstore = &g_store;
  jcr->pool = &g_pool;
  jcr->job = &g_job;
  jcr->job_record.PoolId = g_pool_id;
  set_jcr_job_status(jcr, JOBSTAT_RUNNING);
  return jcr;
}

void free_job(DIR_JCR* jcr) {
  forget_job_catalog_state(jcr);
  free_pool_memory(jcr->attr);
  jcr->attr = nullptr;
  if (jcr->ar) bfree(jcr->ar);
  jcr->ar = nullptr;
  jcr->db = nullptr;
  jcr->file_bsock = nullptr;
  jcr->store_bsock = nullptr;
  b_free_jcr(jcr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Job messages of a job without a Messages resource go to standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  const std::string dir = fuzz_peer::temp_dir("wyvorn-fuzz-msgs");
  g_db = db_init_database(nullptr, "catalog", "", "", "", 0, "", 0, dir.c_str());
  if (!g_db || !db_open_database(nullptr, g_db)) abort();
  POOL_DBR pr{};
  bstrncpy(pr.Name, "Default", sizeof(pr.Name));
  bstrncpy(pr.PoolType, "Backup", sizeof(pr.PoolType));
  bstrncpy(pr.LabelFormat, "*", sizeof(pr.LabelFormat));
  pr.VolRetention = 3600;
  pr.Recycle = 1;
  if (!db_create_pool_record(nullptr, g_db, &pr)) abort();
  g_pool_id = pr.PoolId;
  make_volume("Vol-A", "Append");
  make_volume("Vol-Full", "Full");
  make_volume("Vol-Purged", "Purged");
  g_device.hdr.name = (char*)"dev1";
  g_devices = new alist(2, not_owned_by_alist);
  g_devices->append(&g_device);
  g_store.hdr.name = (char*)"st";
  g_store.media_type = (char*)"File";
  g_store.device = g_devices;
  g_store.StorageId = 1;
  g_pool.hdr.name = (char*)"Default";
  g_pool.pool_type = (char*)"Backup";
  g_pool.catalog_files = true;
  g_job.hdr.name = (char*)"NightlySave";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool storage = data[0] & 1;
  std::vector<std::string> lines = fuzz_peer::lines_of(data + 1, size - 1, 300);
  fuzz_peer::Peer peer(lines, true, storage ? "Storage daemon" : "File daemon");
  DIR_JCR* jcr = new_job();
  BSOCK* bs = peer.daemon();
  bs->jcr = jcr;
  if (storage) {
    jcr->store_bsock = bs;
    for (int i = 0; i < 400 && bget_dirmsg(bs) >= BNET_SIGNAL && !is_bnet_stop(bs); i++) {
    }
  } else {
    jcr->file_bsock = bs;
    get_attributes_and_put_in_catalog(jcr);
    wait_for_job_termination(jcr);
  }
  bnet_close(bs);
  peer.finish();
  free_job(jcr);
  return 0;
}
