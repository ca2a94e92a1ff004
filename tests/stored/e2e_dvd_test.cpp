// End-to-end DVD backup: a job through the Director and the Storage daemon
// onto a DVD device in small parts, burnt by the stand-in write-part
// command, counted in the catalog, and read back across the parts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "stored/dvd.h"
#include "stored/label.h"
#include "stored/mount_cmd.h"
#include "stored/read_record.h"
#include "tests/dird/e2e_fixture.h"
#include "tests/stored/sd_fixture.h"

namespace {

using namespace e2e;

const std::string kDvdFixtures = std::string(WYVORN_SOURCE_DIR) + "/tests/fixtures/dvd/";
constexpr uint64_t kPartSize = 300000;

// The record callback has no argument for a context, so it reaches the test's map through this
// pointer. It must be set before read_records() runs.
std::map<int32_t, std::string>* data_by_fi = nullptr;

// Appends in the order of reading, so a file split over many records, blocks or parts is joined
// again under its FileIndex. Returning true keeps the reading going.
bool collect_file_data(DCR*, DEV_RECORD* rec) {
  if (rec->FileIndex > 0 && rec->Stream == STREAM_FILE_DATA) (*data_by_fi)[rec->FileIndex].append(rec->data, rec->data_len);
  return true;
}

// All parts belong to one volume, so there is no other to go on to when it ends.
bool no_next_volume(DCR*) { return false; }

// Swaps the device of E2eBackup for a DVD one whose spool directory and mount point are plain
// directories, so the test can list what was burnt and what was left behind.
class E2eDvd : public E2eBackup {
 protected:
  void SetUp() override {
    spool_ = parts_dir_.file("spool");
    mnt_ = parts_dir_.file("mnt");
    mkdir(spool_.c_str(), 0700);
    mkdir(mnt_.c_str(), 0700);
    // Set before the base SetUp() so that the device is already described when the base sets up
    // the job's environment.
    sd_device_ = "Device {\n Name = FileStorage\n Media Type = File\n Device Type = DVD\n Archive Device = \"" +
                 parts_dir_.file("drive") + "\"\n Requires Mount = yes\n Mount Point = \"" + mnt_ +
                 "\"\n Mount Command = \"/bin/true\"\n Unmount Command = \"/bin/true\"\n Spool Directory = \"" +
                 spool_ + "\"\n Write Part Command = \"" + kDvdFixtures + "write-part %v %m\"\n" +
                 " Free Space Command = \"" + kDvdFixtures + "free-space %m\"\n Maximum Part Size = " +
                 std::to_string(kPartSize) +
                 "\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n RemovableMedia = yes\n"
                 " AlwaysOpen = no\n}\n";
    E2eBackup::SetUp();
  }

  TempDir parts_dir_;
  std::string spool_, mnt_;
};

}  // namespace

TEST_F(E2eDvd, BackupInPartsCountedInTheCatalogAndReadBack) {
  // The last part need not be full; this directive has it burnt when the job ends, which the check
  // for an empty spool directory relies on.
  RunResult r = run_backup(" Write Part After Job = yes\n", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  ASSERT_NE(r.log.find("Termination:            Backup OK\n"), std::string::npos) << r.log << read_file(w_ + "/sd.out");
  std::vector<std::vector<std::string>> media = query("SELECT VolumeName, VolParts FROM Media");
  ASSERT_EQ(media.size(), 1u);
  const std::string vol = media[0][0];
  uint32_t parts = (uint32_t)std::stoul(media[0][1]);
  // big.bin alone fills more than two parts.
  ASSERT_GE(parts, 3u) << r.log;
  // Part 1 bears the bare volume name and later parts add their number: 3 parts of V give V, V.2
  // and V.3.
  std::vector<std::string> want{vol};
  for (uint32_t p = 2; p <= parts; p++) want.push_back(vol + "." + std::to_string(p));
  // Sorted as text, since from ten parts on V.10 comes before V.2.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dir_entries(mnt_), want);
  EXPECT_EQ(dir_entries(spool_), std::vector<std::string>{}) << "the job's last part is burnt at its end";

  // Read back in this process from part 1 over every part the catalog counts.
  TestDevRes res("Dvd", parts_dir_.file("drive"), DEV_TYPE_DVD, CAP_LABEL | CAP_REQMOUNT);
  // The resource holds bare pointers into these strings, so they must outlive the device.
  std::string truecmd = "/bin/true";
  res.res.spool_directory = spool_.data();
  res.res.mount_point = mnt_.data();
  res.res.mount_command = truecmd.data();
  res.res.unmount_command = truecmd.data();
  reset_dev_callbacks();
  install_dvd_hooks();
  // Copied after install_dvd_hooks() so that its hooks are kept and just the mount callback is
  // replaced.
  DEV_CALLBACKS cb = dev_callbacks();
  cb.mount = mount_dev;
  set_dev_callbacks(cb);
  DEVICE* dev = init_dev(nullptr, &res.res);
  ASSERT_NE(dev, nullptr);
  SD_JCR* jcr = make_jcr(1);
  DCR* dcr = make_dcr(dev, jcr);
  bstrncpy(dcr->VolumeName, vol.c_str(), sizeof(dcr->VolumeName));
  bstrncpy(dcr->VolCatInfo.VolCatName, vol.c_str(), sizeof(dcr->VolCatInfo.VolCatName));
  // The count comes from the catalog, not from the directory listing, so the read-back also tests
  // that the catalog's number is enough to reach the end of the data.
  dcr->VolCatInfo.VolCatParts = parts;
  std::map<int32_t, std::string> data;
  data_by_fi = &data;
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0) << dev->errmsg;
  ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK) << jcr->errmsg;
  dev->set_state(ST_READ);
  EXPECT_TRUE(read_records(dcr, collect_file_data, no_next_volume));
  data_by_fi = nullptr;
  std::string big;
  for (auto& [name, bytes] : files_)
    if (name == "big.bin") big = bytes;
  bool found_big = false;
  // The FileIndex of big.bin is not looked up, so every file's bytes are compared; a gap or repeat
  // at a part boundary would leave no match.
  for (auto& [fi, bytes] : data) found_big |= bytes == big;
  EXPECT_TRUE(found_big) << "big.bin is not whole across the parts (" << data.size() << " files with data)";
  // The dcr was made from both the device and the job, so it goes before either of them.
  destroy_dcr(dcr);
  dev->term();
  destroy_jcr(jcr);
  reset_dev_callbacks();
}
