// Fixture of the Storage daemon conversation tests: a Director job record, its resources and a seeded SQLite catalog.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cats/cats.h"
#include "dird/dir_jcr.h"
#include "tests/dird/scripted_peer.h"

namespace dirtest {

// A well-formed LStat text (a regular file of 10 bytes), as a File daemon
// sends it in an attribute record.
std::string lstat_text();

class DaemonJobTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A pool record named `name` with a Label Format ("" for none).
  uint32_t make_pool(const char* name, const char* label_format = "", uint32_t max_vols = 0);
  // A volume record; returns its MediaId.
  uint32_t make_volume(const char* name, uint32_t pool, const char* status,
                       utime_t last_written = 0, const char* media_type = "File");
  MEDIA_DBR volume(const char* name);
  POOL_DBR pool_record(const char* name);
  std::vector<std::vector<std::string>> rows(const std::string& sql);

  // Serves lines on the job's Storage daemon connection until a numbered
  // reply ends bget_dirmsg; `script` runs on the peer.
  int32_t serve(const ScriptedPeer::Script& script);

  std::string dir_;
  B_DB* db_ = nullptr;
  DIR_JCR* jcr_ = nullptr;
  STORE store_{};
  STORE_DEVICE device_{};
  alist* devices_ = nullptr;
  POOL pool_{};
  JOB job_res_{};
  uint32_t pool_id_ = 0;
  ScriptedPeer* peer_ = nullptr;
  MessageCapture messages_;
};

}  // namespace dirtest
