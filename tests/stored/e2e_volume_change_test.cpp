// End to end with volume changes: two jobs on one device whose volumes fill
// while the other job writes, a JobMedia record the catalog refuses at the
// end of a volume, a volume folder that runs out of space, and a Storage
// daemon killed in the middle of a backup. Afterwards the
// volumes are read back with the daemon's own reader and every JobMedia row
// of the catalog is checked against the blocks its volume holds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/dird/e2e_fixture.h"
#include "tests/stored/volume_blocks.h"

namespace {

using namespace e2e;

class E2eVolumeChange : public E2eBackup {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) {
      stop_child(sd_pid_);
      umount2(mounted_.c_str(), MNT_DETACH);
    }
    E2eBackup::TearDown();
  }

  std::string volumes_dir() const { return dir_ + "/volumes"; }

  // The volume files of the device, in name order, read back block by block;
  // why any stopped before its end goes to *errors.
  std::vector<std::pair<std::string, std::vector<VolumeBlock>>> read_back(std::string* errors) {
    std::vector<std::string> names;
    if (DIR* d = opendir(volumes_dir().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::vector<VolumeBlock>>> out;
    for (const std::string& name : names) {
      std::string error;
      out.emplace_back(name, read_volume_blocks(volumes_dir(), name, &error));
      if (!error.empty()) *errors += error + "\n";
    }
    return out;
  }

  // Every JobMedia row of the catalog, by the session of its job.
  std::vector<JobMediaRange> catalog_rows() {
    std::vector<JobMediaRange> out;
    for (auto& r : query("SELECT Job.VolSessionId, Media.VolumeName, JobMedia.FirstIndex, JobMedia.LastIndex, JobMedia.StartFile, "
                         "JobMedia.StartBlock, JobMedia.EndFile, JobMedia.EndBlock FROM JobMedia JOIN Media ON JobMedia.MediaId=Media.MediaId "
                         "JOIN Job ON Job.JobId=JobMedia.JobId")) {
      out.push_back({(uint32_t)std::stoul(r[0]), r[1], (uint32_t)std::stoul(r[2]), (uint32_t)std::stoul(r[3]),
                     (std::stoull(r[4]) << 32) | std::stoull(r[5]), (std::stoull(r[6]) << 32) | std::stoull(r[7])});
    }
    return out;
  }

  void expect_rows_describe_volumes(const std::string& log) {
    std::string errors;
    auto vols = read_back(&errors);
    EXPECT_EQ("", errors);
    std::vector<JobMediaRange> rows = catalog_rows();
    EXPECT_FALSE(rows.empty());
    for (const std::string& fault : check_jobmedia_ranges(rows, vols)) ADD_FAILURE() << fault << "\n" << log;
  }

  // Mounts a tmpfs of `size` on the volume folder; false when this system
  // does not allow it.
  bool small_volume_folder(const std::string& size) {
    if (mount("tmpfs", volumes_dir().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounted_ = volumes_dir();
    return true;
  }

  std::string mounted_;
};

// Both jobs fill volumes of 200 KB; the brisk job changes volumes while the
// slow one writes on the same device. Every row names the volume that holds
// its blocks, and every block of each job lies in a row of its job.
TEST_F(E2eVolumeChange, TwoJobsAcrossVolumeChangesKeepJobMediaTrue) {
  pool_extra_ = " Maximum Volume Bytes = 200 KB\n";
  const std::string ended = "SELECT JobId FROM Job WHERE JobStatus IN ('T','E','e','f','A')";
  RunResult r = run_two_jobs_at_once([&] { return query(ended).size() == 2; });
  ASSERT_GE(r.rc, 0) << "the Director did not stop\n" << r.log;
  std::vector<std::vector<std::string>> jobs = query("SELECT Name, JobStatus FROM Job ORDER BY Name");
  ASSERT_EQ(jobs.size(), 2u) << r.log;
  for (auto& job : jobs) EXPECT_EQ(job[1], "T") << job[0] << "\n" << r.log;
  EXPECT_GE(query("SELECT MediaId FROM Media").size(), 4u) << r.log;
  // Some volume holds blocks of both jobs: the changes happened while both wrote.
  EXPECT_FALSE(query("SELECT MediaId FROM JobMedia GROUP BY MediaId HAVING count(DISTINCT JobId) = 2").empty())
      << r.log;
  expect_rows_describe_volumes(r.log);
}

// The catalog refuses the JobMedia record at the end of the second job's
// first volume: that job ends in error with the reason, goes to no other
// volume, and every block already written stays on the volume.
TEST_F(E2eVolumeChange, JobMediaRefusedAtTheEndOfAVolumeFailsTheJobAndCutsNothing) {
  // 1000 KB volumes: the first job's 700 KB fit, the second job fills the rest.
  pool_extra_ = " Maximum Volume Bytes = 1000 KB\n";
  RunResult first = run_backup("", "");
  ASSERT_EQ(first.status, "T") << first.log;
  const std::string before = read_file(volumes_dir() + "/Full-0001");
  query("CREATE TRIGGER refuse_jobmedia BEFORE INSERT ON JobMedia WHEN NEW.JobId > " + first.jobid +
        " BEGIN SELECT RAISE(ABORT, 'JobMedia refused by the test'); END");
  RunResult r = run_backup("", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "E") << r.log;
  EXPECT_NE(r.log.find("Could not create JobMedia record for Volume=\"Full-0001\""), std::string::npos) << r.log;
  EXPECT_EQ(query("SELECT MediaId FROM Media").size(), 1u) << "the job went on to another volume\n" << r.log;
  // The full volume is closed as Full, never offered again for appending.
  std::vector<std::vector<std::string>> status = query("SELECT VolStatus FROM Media");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0][0], "Full") << r.log;
  EXPECT_EQ(count(r.log, "Volume \"Full-0001\" previously written"), 1u) << "the volume was mounted again\n" << r.log;
  const std::string after = read_file(volumes_dir() + "/Full-0001");
  ASSERT_GE(after.size(), before.size() + 200000) << r.log;
  EXPECT_NE(r.log.find("User defined maximum volume capacity"), std::string::npos) << r.log;
  EXPECT_TRUE(after.compare(0, before.size(), before) == 0) << "the first job's blocks changed";
  // The first job's rows still describe the volume (the failed job has none).
  expect_rows_describe_volumes(r.log);
}

// About 40 MB into a volume folder of 20 MB: the job ends in error with the
// system's reason within two minutes, and every volume file reads back whole.
TEST_F(E2eVolumeChange, BackupIntoAFullVolumeFolderEndsInErrorWithWholeVolumes) {
  if (!small_volume_folder("20m")) GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  std::string big;
  big.reserve(40u << 20);
  for (uint32_t i = 0; big.size() < (40u << 20); i++) big += "block " + std::to_string(i * 2654435761u) + " of the data\n";
  write_file(dir_ + "/data/big.bin", big);
  big.clear();
  pool_extra_ = " Maximum Volume Bytes = 6 MB\n";
  RunResult r;
  auto start = std::chrono::steady_clock::now();
  pid_t dir_pid = start_job("", "", &r);
  ASSERT_GT(dir_pid, 0) << r.log;
  r.rc = wait_child(dir_pid, 120);
  if (r.rc < 0) stop_child(dir_pid);
  r.log = read_file(w_ + "/dir.log");
  ASSERT_GE(r.rc, 0) << "the job did not end within two minutes\n" << r.log;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  read_catalog(r);
  EXPECT_EQ(r.status, "E") << r.log;
  EXPECT_NE(r.log.find(strerror(ENOSPC)), std::string::npos) << r.log;
  EXPECT_LE(r.media, 5u) << "more volumes were made than the folder can hold\n" << r.log;
  expect_rows_describe_volumes(r.log);
}

// The Storage daemon is killed with SIGKILL in the middle of a backup, after
// several blocks reached the volume but before the catalog heard of them.
// The next backup through the restarted daemon keeps the volume: it says
// that the blocks past the catalog's size are those of a job that did not
// end, records the volume's real size and appends after them.
TEST_F(E2eVolumeChange, StorageDaemonKilledMidBackupCostsNoVolume) {
  fd_extra_ = {"--delay-ms", "300"};
  RunResult killed;
  pid_t dir_pid = start_job("", "", &killed);
  ASSERT_GT(dir_pid, 0) << killed.log;
  const std::string volume = volumes_dir() + "/Full-0001";
  auto size = [&] {
    struct stat st {};
    return stat(volume.c_str(), &st) == 0 ? (long long)st.st_size : -1LL;
  };
  ASSERT_TRUE(wait_for([&] { return size() > 4 * 64512; }, 30)) << read_file(w_ + "/dir.log");
  kill(sd_pid_, SIGKILL);
  waitpid(sd_pid_, nullptr, 0);
  sd_pid_ = -1;
  killed.rc = wait_child(dir_pid, 30);
  if (killed.rc < 0) stop_child(dir_pid);
  read_catalog(killed);
  ASSERT_NE(killed.status, "T") << read_file(w_ + "/dir.log");
  const long long crashed = size();
  ASSERT_GT(crashed, 4 * 64512);

  fd_extra_.clear();
  ASSERT_NO_FATAL_FAILURE(start_sd());
  RunResult r = run_backup("", "");
  EXPECT_EQ(r.status, "T") << r.log;
  EXPECT_NE(r.log.find("hold sessions of jobs that did not end"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("The sizes do not match"), std::string::npos) << r.log;
  auto media = query("SELECT VolumeName, VolStatus, VolBytes FROM Media ORDER BY MediaId");
  ASSERT_EQ(media.size(), 1u) << "the job went to another volume\n" << r.log;
  EXPECT_EQ(media[0][1], "Append") << r.log;
  EXPECT_EQ(std::stoll(media[0][2]), size()) << r.log;
  // The new job's blocks start where the killed job's end.
  auto first = query("SELECT min(StartBlock) FROM JobMedia WHERE JobId=" + r.jobid);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GE(std::stoll(first[0][0]), crashed - 64512) << r.log;
  // The volume reads back whole. (Its JobMedia rows are not checked by
  // session: the restarted daemon numbers its sessions from 1 again.)
  std::string errors;
  read_back(&errors);
  EXPECT_EQ("", errors);
}

}  // namespace
