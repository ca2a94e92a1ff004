// Tests of the Migration job's set-up and storage check: a bootstrap that cannot be written fails the job, an
// earlier job without data is nothing to migrate, and two Storage names of one device are the same storage.
#include <gtest/gtest.h>

#include <string>

#include "dird/dird_conf.h"
#include "dird/migrate.h"
#include "lib/smartall.h"
#include "tests/dird/dirdaemons_fixture.h"

namespace dirtest {
namespace {

class MigrateJob : public DaemonJobTest {
 protected:
  void SetUp() override {
    DaemonJobTest::SetUp();
    jcr_->JobType = JOBTYPE_MIGRATE;
    fileset_.hdr.name = (char*)"Tree";
    jcr_->fileset = &fileset_;
    rows("INSERT INTO Client (ClientId,Name) VALUES (1,'alpha-fd')");
  }
  void TearDown() override {
    if (jcr_) jcr_->fileset = nullptr;
    DaemonJobTest::TearDown();
  }
  FILESET fileset_{};
};

TEST_F(MigrateJob, UnwritableBootstrapIsAnErrorAndAJobWithoutFilesIsNothingToMigrate) {
  const std::string p = std::to_string(pool_id_);
  // JobId 5 has files but no volume records: its bootstrap cannot be made.
  rows("INSERT INTO Job (JobId,Job,Name,Type,JobLevel,ClientId,JobStatus,JobFiles,JobBytes,PoolId) VALUES "
       "(5,'Nightly.5','Nightly','B','F',1,'T',3,300," + p + "),(6,'Nightly.6','Nightly','B','F',1,'T',0,0," + p + ")");
  jcr_->RestoreJobId = 5;
  EXPECT_FALSE(do_migration_init(jcr_)) << messages_.all();
  EXPECT_TRUE(messages_.has("Could not write the bootstrap file of JobId 5.\n")) << messages_.all();
  EXPECT_FALSE(messages_.has("no data to migrate")) << messages_.all();
  EXPECT_EQ(jcr_->mig_jcr, nullptr);

  jcr_->RestoreJobId = 6;
  EXPECT_TRUE(do_migration_init(jcr_)) << messages_.all();
  EXPECT_TRUE(messages_.has("Previous Job has no data to migrate.\n")) << messages_.all();
  EXPECT_EQ(jcr_->JobStatus, JOBSTAT_OK);
  EXPECT_EQ(jcr_->mig_jcr, nullptr);
}

TEST_F(MigrateJob, SameStorageMeansSameAddressPortAndDevice) {
  STORE_DEVICE other_dev{};
  other_dev.hdr.name = (char*)"dev2";
  alist other_devices(2, not_owned_by_alist);
  other_devices.append(&other_dev);
  struct Case {
    const char* what;
    const char* address;
    uint32_t port;
    bool other_device;
    bool same;
  } cases[] = {
      {"another name of the same device", "127.0.0.1", 9103, false, true},
      {"another port", "127.0.0.1", 9104, false, false},
      {"another address", "127.0.0.2", 9103, false, false},
      {"another device", "127.0.0.1", 9103, true, false},
  };
  store_.address = (char*)"127.0.0.1";
  store_.sd_port = 9103;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    STORE twin = store_;
    twin.hdr.name = (char*)"twin";
    twin.address = (char*)c.address;
    twin.sd_port = c.port;
    if (c.other_device) twin.device = &other_devices;
    EXPECT_EQ(same_storage(&store_, &twin), c.same);
  }
}

}  // namespace
}  // namespace dirtest
