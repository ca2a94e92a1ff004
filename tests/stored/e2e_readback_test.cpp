// End-to-end read-back: after a real backup through the Director and the
// Storage daemon, the volume read with the project's block and record reader
// holds, for every file, exactly the bytes of the file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/dird/e2e_fixture.h"
#include "tests/stored/sd_fixture.h"

namespace {

using namespace e2e;

class E2eReadBack : public E2eBackup {
 protected:
  // The volume files of the device, in name order.
  std::vector<std::string> volumes() {
    std::vector<std::string> out;
    DIR* d = opendir((dir_ + "/volumes").c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the volumes hold, read with the project's block and record reader.
  struct VolumeContents {
    // By session id, by file name: the file's data records in volume order.
    std::map<uint32_t, std::map<std::string, std::string>> files;
    std::vector<uint32_t> block_sessions;  // the session of each block holding records of files, in volume order
    int attr_records = 0;
    std::string error;  // why reading stopped before the end of a volume
  };

  // Reads every volume and gathers the data records of each file of each
  // session, named by the attribute record of its FileIndex. Blocks carry
  // their session, so each session has a record of its own for the records
  // split over its blocks.
  VolumeContents read_volumes() {
    VolumeContents out;
    std::map<uint32_t, std::map<int32_t, std::string>> names;
    std::map<uint32_t, DEV_RECORD*> recs;
    TestDevRes res("FileStorage", dir_ + "/volumes", DEV_TYPE_FILE, CAP_LABEL);
    DEVICE* dev = init_dev(nullptr, &res.res);
    if (!dev) {
      out.error = "no device";
      return out;
    }
    DCR* dcr = make_dcr(dev, nullptr);
    for (const std::string& vol : volumes()) {
      bstrncpy(dcr->VolumeName, vol.c_str(), sizeof(dcr->VolumeName));
      if (dev->open(dcr, OPEN_READ_ONLY) < 0) {
        out.error += "cannot open volume " + vol + ": " + dev->errmsg;
        continue;
      }
      while (read_block_from_dev(dcr, false)) {
        const uint32_t session = dcr->block->VolSessionId;
        DEV_RECORD*& rec = recs[session];
        if (!rec) rec = new_record();
        bool file_records = false;
        while (read_record_from_block(dcr, dcr->block, rec)) {
          if ((rec->state & REC_PARTIAL) || rec->FileIndex <= 0) continue;
          file_records = true;
          if (rec->Stream == STREAM_UATTR) {
            // "FileIndex Type Name\0Attributes\0"
            std::string text(rec->data, rec->data_len);
            size_t sp = text.find(' ', text.find(' ') + 1);
            std::string& name = names[session][rec->FileIndex];
            name = text.substr(sp + 1, text.find('\0') - sp - 1);
            out.files[session][name];
            out.attr_records++;
          } else if (rec->Stream == STREAM_FILE_DATA) {
            EXPECT_TRUE(names[session].count(rec->FileIndex))
                << "data before attributes, session " << session << " FileIndex " << rec->FileIndex;
            out.files[session][names[session][rec->FileIndex]].append(rec->data, rec->data_len);
          }
        }
        if (file_records) out.block_sessions.push_back(session);
      }
      if (!dev->at_eof()) out.error += "reading " + vol + " stopped before its end: " + dev->errmsg;
      dev->close();
    }
    for (auto& [session, rec] : recs) free_record(rec);
    destroy_dcr(dcr);
    dev->term();
    return out;
  }

  // Expects every file of `tree` (under dir_/`top`) among `got` with exactly its bytes.
  void expect_tree(const std::map<std::string, std::string>& got, const std::string& top,
                   const std::vector<std::pair<std::string, std::string>>& tree) {
    for (auto& [name, bytes] : tree) {
      const std::string full = dir_ + "/" + top + "/" + name;
      auto it = got.find(full);
      ASSERT_NE(it, got.end()) << full << " has no attribute record on the volume";
      EXPECT_EQ(it->second.size(), bytes.size()) << full;
      EXPECT_TRUE(it->second == bytes) << full << " differs from what was backed up";
    }
  }

  // The files of the session whose records name `path`, or null.
  static const std::map<std::string, std::string>* session_with(const VolumeContents& v, const std::string& path) {
    for (auto& [session, files] : v.files)
      if (files.count(path)) return &files;
    return nullptr;
  }
};

TEST_F(E2eReadBack, DataRecordsOfEachFileHoldExactlyTheBytesOfTheFile) {
  RunResult r = run_job("", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  ASSERT_NE(r.log.find("Termination:            Backup OK\n"), std::string::npos) << r.log;
  ASSERT_EQ(volumes().size(), 1u);
  VolumeContents v = read_volumes();
  EXPECT_EQ(v.error, "");
  ASSERT_EQ(v.files.size(), 1u);
  std::map<std::string, std::string>& got = v.files.begin()->second;
  expect_tree(got, "data", files_);
  // The directories are on the volume too, with attributes and no data.
  EXPECT_GE(v.attr_records, (int)files_.size() + 4);
  EXPECT_EQ(got[dir_ + "/data/sub dir/deep"], "");
}

// Two jobs writing to one device at once: their sessions' blocks interleave
// on the one volume, and each session holds exactly the bytes of its tree.
TEST_F(E2eReadBack, TwoJobsAtOnceInterleaveTheirSessionsOnOneVolume) {
  RunResult r = run_two_jobs_at_once([&] { return count(read_file(w_ + "/dir.log"), "Termination:") == 2; });
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  ASSERT_EQ(count(r.log, "Termination:            Backup OK\n"), 2u) << r.log;
  ASSERT_EQ(volumes().size(), 1u);
  VolumeContents v = read_volumes();
  EXPECT_EQ(v.error, "");
  ASSERT_EQ(v.files.size(), 2u);
  const auto* first = session_with(v, dir_ + "/data/big.bin");
  const auto* second = session_with(v, dir_ + "/data2/big2.bin");
  ASSERT_TRUE(first && second && first != second) << "each tree belongs to a session of its own";
  expect_tree(*first, "data", files_);
  expect_tree(*second, "data2", files2_);
  size_t switches = 0;
  for (size_t i = 1; i < v.block_sessions.size(); i++) switches += v.block_sessions[i] != v.block_sessions[i - 1];
  EXPECT_GE(switches, 2u) << "the sessions did not interleave: one job ran after the other";
}

// A File daemon killed in the middle of a file: the failed session on the
// volume reads back to its end, with every file sent before the stall whole
// and the stalled file's bytes a true beginning of it; the next job appends
// a whole session after it.
TEST_F(E2eReadBack, SessionOfAKilledFileDaemonReadsBackUpToTheStall) {
  std::string second;
  for (int i = 0; second.size() < 200000; i++) second += "stalled file, line " + std::to_string(i) + "\n";
  write_file(dir_ + "/data/empty", second);
  RunResult r = run_job_with_killed_fd();
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  ASSERT_NE(r.log.find("Termination:            *** Backup Error ***"), std::string::npos) << r.log;
  RunResult next = run_job("", "");
  ASSERT_NE(next.log.find("Termination:            Backup OK\n"), std::string::npos) << next.log;
  VolumeContents v = read_volumes();
  EXPECT_EQ(v.error, "");
  ASSERT_EQ(v.files.size(), 2u);
  const std::map<std::string, std::string>& failed = v.files.begin()->second;
  const std::map<std::string, std::string>& after = v.files.rbegin()->second;
  // The tree is sent in name order: big.bin (whole), then the stalled file.
  expect_tree(failed, "data", {{"big.bin", read_file(dir_ + "/data/big.bin")}});
  auto stalled = failed.find(dir_ + "/data/empty");
  ASSERT_NE(stalled, failed.end());
  EXPECT_GT(stalled->second.size(), 0u);
  EXPECT_LT(stalled->second.size(), second.size());
  EXPECT_TRUE(second.compare(0, stalled->second.size(), stalled->second) == 0) << "the stalled file's bytes differ";
  EXPECT_EQ(failed.count(dir_ + "/data/name with blanks.txt"), 0u) << "a file after the stall is on the volume";
  for (auto& [name, bytes] : files_) bytes = read_file(dir_ + "/data/" + name);
  expect_tree(after, "data", files_);
}

// Data spooling through the real daemons: the job's blocks wait in a spool
// file of the Storage daemon's own spool directory and reach the volume in
// stretches; the volume then holds what an unspooled run writes, and the
// attributes reach the catalog only after the data is committed.
class E2eSpool : public E2eReadBack {
 protected:
  void SetUp() override {
    E2eReadBack::SetUp();
    if (HasFatalFailure()) return;
    spool_ = w_ + "/spool";
    mkdir(spool_.c_str(), 0700);
    job_seconds_ = 120;
  }
  void TearDown() override {
    if (mounted_) {
      std::string cmd = "umount '" + spool_ + "'";
      (void)system(cmd.c_str());
    }
    E2eReadBack::TearDown();
  }
  // Restarts the Storage daemon with the spool directory and `extra` lines
  // in its Device.
  void spool_device(const std::string& extra) {
    sd_device_extra_ = " Spool Directory = \"" + spool_ + "\"\n" + extra;
    start_sd();
  }
  // Adds a file of `size` bytes to the tree.
  void add_file(const std::string& name, size_t size) {
    std::string data;
    data.reserve(size + 64);
    for (int i = 0; data.size() < size; i++) data += "spooled line " + std::to_string(i) + " of " + name + "\n";
    data.resize(size);
    write_file(dir_ + "/data/" + name, data);
    files_.emplace_back(name, data);
  }
  // Names left in the spool directory.
  std::vector<std::string> spool_files() {
    std::vector<std::string> out;
    DIR* d = opendir(spool_.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  std::string spool_;
  bool mounted_ = false;
};

TEST_F(E2eSpool, FiftyMegabytesDespoolAboutTenTimesAndMatchAnUnspooledRun) {
  spool_device(" Maximum Job Spool Size = 5242880\n");
  add_file("fifty.bin", 50u << 20);
  RunResult spooled = run_backup(" Spool Data = yes\n", "");
  ASSERT_GE(spooled.rc, 0) << "the Director did not end\n" << spooled.log;
  ASSERT_EQ(spooled.status, "T") << spooled.log;
  const size_t copies = count(spooled.log, "Despooling elapsed time = ");
  EXPECT_GE(copies, 9u) << spooled.log;
  EXPECT_LE(copies, 12u) << spooled.log;
  EXPECT_EQ(count(spooled.log, "User specified spool size reached."), copies - 1) << spooled.log;
  EXPECT_TRUE(spool_files().empty()) << "the spool files are deleted";
  // The attributes went to the Director only after the data was committed,
  // and reached the catalog.
  const size_t committed = spooled.log.find("Committing spooled data to Volume");
  const size_t sent = spooled.log.find("Sending spooled attrs to the Director.");
  ASSERT_NE(committed, std::string::npos) << spooled.log;
  ASSERT_NE(sent, std::string::npos) << spooled.log;
  EXPECT_LT(committed, sent);
  EXPECT_GE(spooled.files.size(), files_.size()) << spooled.log;

  RunResult plain = run_backup("", "");
  ASSERT_EQ(plain.status, "T") << plain.log;
  EXPECT_EQ(plain.log.find("Despooling"), std::string::npos) << plain.log;
  EXPECT_EQ(plain.files.size(), spooled.files.size());
  VolumeContents v = read_volumes();
  EXPECT_EQ(v.error, "");
  ASSERT_EQ(v.files.size(), 2u);
  expect_tree(v.files.begin()->second, "data", files_);
  EXPECT_TRUE(v.files.begin()->second == v.files.rbegin()->second) << "the two sessions hold different records";
}

// A job that fails while spooling leaves its spooled attributes unsent: the
// catalog holds none of its files, and the next job runs.
TEST_F(E2eSpool, AFailedSpoolingJobSendsNoAttributes) {
  spool_device("");
  std::string data;
  for (int i = 0; data.size() < 200000; i++) data += "now with data, line " + std::to_string(i) + "\n";
  write_file(dir_ + "/data/empty", data);
  RunResult r = run_backup(" Spool Data = yes\n", "drop");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "E") << r.log;
  EXPECT_EQ(r.files.size(), 0u) << r.log;
  EXPECT_EQ(r.log.find("Sending spooled attrs"), std::string::npos) << r.log;
  EXPECT_TRUE(spool_files().empty());
  RunResult next = run_backup(" Spool Data = yes\n", "");
  EXPECT_EQ(next.status, "T") << next.log;
  EXPECT_GE(next.files.size(), files_.size()) << next.log;
}

// A spool directory on a small file system that fills up: each write that
// finds no room copies the spool to the volume and is retried, and the job
// ends well with every byte on the volume.
TEST_F(E2eSpool, FullSpoolDiskIsCopiedOutAndRetried) {
  std::string cmd = "mount -t tmpfs -o size=1m,mode=0700 tmpfs '" + spool_ + "' 2>/dev/null";
  if (geteuid() != 0 || system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  mounted_ = true;
  spool_device("");
  add_file("three.bin", 3u << 20);
  RunResult r = run_backup(" Spool Data = yes\n", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "T") << r.log;
  EXPECT_NE(r.log.find("Error: Error writing data to spool file. ERR="), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Retrying after"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Fatal error"), std::string::npos) << r.log;
  EXPECT_GE(r.files.size(), files_.size()) << r.log;
  VolumeContents v = read_volumes();
  EXPECT_EQ(v.error, "");
  ASSERT_EQ(v.files.size(), 1u);
  expect_tree(v.files.begin()->second, "data", files_);
}

// Two jobs spooling at once to the one device: both spool side by side,
// each copies its own spool to the volume, and each session holds exactly
// its tree.
TEST_F(E2eSpool, TwoJobsSpoolAtOnceToOneDevice) {
  spool_device(" Maximum Job Spool Size = 300000\n");
  run_extra_ = " SpoolData=yes";
  RunResult r = run_two_jobs_at_once([&] { return count(read_file(w_ + "/dir.log"), "Termination:") == 2; });
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  ASSERT_EQ(count(r.log, "Termination:            Backup OK\n"), 2u) << r.log;
  EXPECT_EQ(count(r.log, "Committing spooled data to Volume"), 2u) << r.log;
  // The second job began spooling before the first committed.
  const size_t second_begins = r.log.find("Spooling data ...", r.log.find("Spooling data ...") + 1);
  ASSERT_NE(second_begins, std::string::npos) << r.log;
  EXPECT_LT(second_begins, r.log.find("Committing spooled data")) << r.log;
  VolumeContents v = read_volumes();
  EXPECT_EQ(v.error, "");
  ASSERT_EQ(v.files.size(), 2u);
  const auto* first = session_with(v, dir_ + "/data/big.bin");
  const auto* second = session_with(v, dir_ + "/data2/big2.bin");
  ASSERT_TRUE(first && second && first != second);
  expect_tree(*first, "data", files_);
  expect_tree(*second, "data2", files2_);
  EXPECT_TRUE(spool_files().empty());
}

}  // namespace
