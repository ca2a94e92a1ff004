// Fixture of the Storage daemon conversation tests: job record, resources, seeded catalog and peer.
#include "tests/dird/dirdaemons_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dird/catreq.h"
#include "dird/getmsg.h"
#include "lib/attr_codec.h"
#include "lib/smartall.h"
#include "tests/cats/sql_rows.h"
#include "tests/dird/dird_test_util.h"

namespace dirtest {

// Builds a running backup job around a temporary SQLite catalog and lets a scripted peer act as
// its Storage daemon. SetUp() opens the catalog, fills in the resources the job points to and
// creates the job record and peer; the make_ methods add pools and volumes, and volume(),
// pool_record() and rows() read results back. serve() runs one conversation through bget_dirmsg()
// on the test's own thread. The resources are members of the fixture, so TearDown() frees the job
// record but not what it points to.
std::string lstat_text() {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_size = 10;
  char buf[LSTAT_TEXT_SIZE];
  encode_stat(buf, &st, 0, 0);
  return buf;
}

void DaemonJobTest::SetUp() {
  dir_ = make_temp_dir();
  // The default mode (Multiple Connections = no), as real jobs use it: one
  // handle shared by every job of the catalog.
  db_ = db_init_database(nullptr, "catalog", "", "", "", 0, "", 0, dir_.c_str());
  // A fatal failure here skips the test body but not TearDown(), which therefore checks the
  // pointers before using them.
  ASSERT_NE(db_, nullptr);
  ASSERT_TRUE(db_open_database(nullptr, db_)) << db_strerror(db_);
  pool_id_ = make_pool("Default");

  device_.hdr.name = (char*)"dev1";
  // The list must not free its entry, since device_ is a member of the fixture.
  devices_ = new alist(2, not_owned_by_alist);
  devices_->append(&device_);
  store_.hdr.name = (char*)"st";
  store_.media_type = (char*)"File";
  store_.device = devices_;
  store_.StorageId = 1;
  pool_.hdr.name = (char*)"Default";
  pool_.pool_type = (char*)"Backup";
  pool_.catalog_files = true;
  job_res_.hdr.name = (char*)"NightlySave";

  jcr_ = new_jcr<DIR_JCR>(nullptr);
  // Tests select rows by this JobId, written as 7 in their SQL.
  jcr_->JobId = 7;
  bstrncpy(jcr_->Job, "NightlySave.2026-12-21_20.00.00_01", sizeof(jcr_->Job));
  jcr_->JobType = JOBTYPE_BACKUP;
  jcr_->JobLevel = LEVEL_FULL;
  jcr_->start_time = 1700000000;
  jcr_->db = db_;
  jcr_->wstore = &store_;
  jcr_->pool = &pool_;
  jcr_->job = &job_res_;
  jcr_->job_record.PoolId = pool_id_;
  set_jcr_job_status(jcr_, JOBSTAT_RUNNING);

  peer_ = new ScriptedPeer();
}

void DaemonJobTest::TearDown() {
  if (peer_) {
    peer_->join();
    // The job record keeps this connection, so the peer must give it up before it is deleted.
    if (jcr_ && jcr_->store_bsock == peer_->director()) peer_->release_director();
    delete peer_;
  }
  if (jcr_) {
    forget_job_catalog_state(jcr_);
    free_pool_memory(jcr_->attr);
    jcr_->attr = nullptr;
    if (jcr_->ar) bfree(jcr_->ar);
    jcr_->ar = nullptr;
    // The fixture owns the catalog handle and closes it below, so the job record is freed without
    // it.
    jcr_->db = nullptr;
    b_free_jcr(jcr_);
  }
  if (db_) db_close_database(nullptr, db_);
  delete devices_;
  std::filesystem::remove_all(dir_);
}

uint32_t DaemonJobTest::make_pool(const char* name, const char* label_format, uint32_t max_vols) {
  POOL_DBR pr{};
  bstrncpy(pr.Name, name, sizeof(pr.Name));
  bstrncpy(pr.PoolType, "Backup", sizeof(pr.PoolType));
  // An empty format is stored as "*", which stands for no Label Format.
  bstrncpy(pr.LabelFormat, *label_format ? label_format : "*", sizeof(pr.LabelFormat));
  pr.VolRetention = 3600;
  pr.Recycle = 1;
  pr.MaxVols = max_vols;
  EXPECT_TRUE(db_create_pool_record(nullptr, db_, &pr)) << db_strerror(db_);
  return pr.PoolId;
}

uint32_t DaemonJobTest::make_volume(const char* name, uint32_t pool, const char* status,
                                    utime_t last_written, const char* media_type) {
  MEDIA_DBR mr{};
  bstrncpy(mr.VolumeName, name, sizeof(mr.VolumeName));
  bstrncpy(mr.MediaType, media_type, sizeof(mr.MediaType));
  bstrncpy(mr.VolStatus, status, sizeof(mr.VolStatus));
  mr.PoolId = pool;
  mr.LastWritten = last_written;
  mr.Recycle = 1;
  mr.Enabled = 1;
  mr.VolRetention = 3600;
  EXPECT_TRUE(db_create_media_record(nullptr, db_, &mr)) << db_strerror(db_);
  POOL_DBR pr{};
  pr.PoolId = pool;
  if (db_get_pool_record(nullptr, db_, &pr)) {
    // Keeps the pool's volume count in step with the record just created.
    pr.NumVols++;
    db_update_pool_record(nullptr, db_, &pr);
  }
  return mr.MediaId;
}

MEDIA_DBR DaemonJobTest::volume(const char* name) {
  MEDIA_DBR mr{};
  bstrncpy(mr.VolumeName, name, sizeof(mr.VolumeName));
  EXPECT_TRUE(db_get_media_record(nullptr, db_, &mr)) << name;
  return mr;
}

POOL_DBR DaemonJobTest::pool_record(const char* name) {
  POOL_DBR pr{};
  bstrncpy(pr.Name, name, sizeof(pr.Name));
  EXPECT_TRUE(db_get_pool_record(nullptr, db_, &pr)) << name;
  return pr;
}

std::vector<std::vector<std::string>> DaemonJobTest::rows(const std::string& sql) { return sql_rows(db_, sql); }

int32_t DaemonJobTest::serve(const ScriptedPeer::Script& script) {
  peer_->start([script](ScriptedPeer& p) {
    script(p);
    // The numbered reply makes bget_dirmsg() return; the requests before it are handled inside
    // that call.
    p.send("3000 OK done\n");
  });
  jcr_->store_bsock = peer_->director();
  // bget_dirmsg() is given just the socket, so the job has to be reachable from it.
  jcr_->store_bsock->jcr = jcr_;
  int32_t n = bget_dirmsg(jcr_->store_bsock);
  peer_->join();
  return n;
}

}  // namespace dirtest
