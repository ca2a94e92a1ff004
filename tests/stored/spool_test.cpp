// Tests of data and attribute spooling on a file volume: early copies at the
// spool limit, write faults on the spool file and their retry, how spool
// files are created, and spooled attributes sent only for a good job.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/bsock.h"
#include "lib/message.h"
#include "stored/label.h"
#include "stored/lock.h"
#include "stored/sd_jcr.h"
#include "stored/spool.h"
#include "tests/stored/sd_fixture.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kSpooledBlock = kBlock + sizeof(SPOOL_BLOCK_HEADER);
// A record of this length fills one block exactly.
constexpr uint32_t kFill = kBlock - BLKHDR2_LENGTH - WRITE_RECHDR_LENGTH;

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Spool writes fail as a full disk does at the calls listed (counted from
// 1 since the last reset); a "short" fault writes half and stops.
struct WriteFaults {
  std::vector<int> fail_calls;
  bool short_write = false;
  int calls = 0;
};
WriteFaults faults;

ssize_t faulty_write(int fd, const void* buf, size_t len) {
  faults.calls++;
  for (int c : faults.fail_calls) {
    if (c != faults.calls) continue;
    if (faults.short_write && len > 1) return ::write(fd, buf, len / 2);
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buf, len);
}

class Spool : public ::testing::Test, protected DeviceParts {
 protected:
  void SetUp() override {
    hooks.install();
    faults = WriteFaults{};
    res = std::make_unique<TestDevRes>("FileStorage", dir.path(), DEV_TYPE_FILE, CAP_LABEL);
    res->res.max_block_size = kBlock;
    spool_dir_ = dir.path();
    res->res.spool_directory = spool_dir_.data();
    dev = init_dev(nullptr, &res->res);
    ASSERT_NE(dev, nullptr);
    sjcr = new_jcr<STORED_JCR>(nullptr);
    sjcr->JobId = 42;
    snprintf(sjcr->Job, sizeof(sjcr->Job), "Backup.42.2026-12-21_20.00.00_01");
    sjcr->JobType = 'B';
    sjcr->VolSessionId = 7;
    sjcr->VolSessionTime = 1766347200u;
    sjcr->spool_data = true;
    jcr = sjcr;
    log_ = dir.file("job.log");
    for (int t = 1; t <= MSG_MAX; t++) add_msg_dest(&msgs_, DEST_APPEND, t, log_.c_str(), nullptr);
    init_msg(jcr, &msgs_);
    dcr = make_dcr(dev, jcr);
    bstrncpy(dcr->pool_name, "Default", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "Vol1", "Default", false, false)) << dev->errmsg;
    dev->close();
    bstrncpy(dcr->VolumeName, "Vol1", sizeof(dcr->VolumeName));
    ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
    ASSERT_EQ(read_dev_volume_label(dcr), VOL_OK);
    ASSERT_TRUE(dev->eod(dcr)) << dev->errmsg;
    dev->set_state(ST_APPEND);
    label_end_ = dev->file_addr;
  }
  void TearDown() override {
    set_spool_write(nullptr);
    if (dcr->spool_fd >= 0) close_data_spool_file(dcr);
    destroy_dcr(dcr);
    dev->term();
    b_free_jcr(jcr);
    free_msgs_res(&msgs_);
    reset_dev_callbacks();
  }

  // A fresh volume, spool and log for the next case of a table.
  void restart() {
    TearDown();
    chmod(spool_dir_.c_str(), 0700);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
    SetUp();
  }

  std::string spool_path() const {
    return spool_dir_ + "/" + my_name + ".data.42.Backup.42.2026-12-21_20.00.00_01.FileStorage.spool";
  }

  // Writes `n` records of `len` pattern bytes the way the append path does;
  // false at the first failing block write. Flushes the last block.
  bool write_records(int n, uint32_t len) {
    for (int i = 1; i <= n; i++) {
      DEV_RECORD* rec = pattern_record(i, 2, len);
      rec->VolSessionId = jcr->VolSessionId;
      rec->VolSessionTime = jcr->VolSessionTime;
      bool ok = true;
      while (ok && !write_record_to_block(dcr->block, rec)) ok = write_block_to_device(dcr);
      free_record(rec);
      if (!ok) return false;
    }
    return write_block_to_device(dcr);
  }

  // Checks the volume holds records 1..n of `len` pattern bytes, in order,
  // of this job's session.
  void expect_volume_holds(int n, uint32_t len) {
    dev->close();
    ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
    DEV_RECORD* rec = new_record();
    std::vector<char> want(len);
    int seen = 0;
    while (read_block_from_dev(dcr, false)) {
      while (read_record_from_block(dcr, dcr->block, rec)) {
        if (rec->state & REC_PARTIAL || rec->FileIndex <= 0) continue;
        seen++;
        ASSERT_EQ(rec->FileIndex, seen);
        ASSERT_EQ(rec->VolSessionId, jcr->VolSessionId);
        ASSERT_EQ(rec->data_len, len);
        fill_pattern(want.data(), len, (uint32_t)seen);
        ASSERT_EQ(memcmp(rec->data, want.data(), len), 0) << "record " << seen;
      }
    }
    free_record(rec);
    EXPECT_EQ(seen, n);
  }

  std::string log() { return read_text(log_); }

  STORED_JCR* sjcr = nullptr;
  std::string spool_dir_;
  uint64_t label_end_ = 0;
  MSGS msgs_{};
  std::string log_;
};

// The copy starts with the block that brings the job's spooled bytes to the
// limit; spooling then resumes in the emptied file, and the commit writes
// the rest. The volume holds every record, as an unspooled run writes them.
TEST_F(Spool, CopiesAtTheJobLimitAndCommitsTheRest) {
  dcr->max_job_spool_size = 3 * kSpooledBlock;
  SPOOL_STATS before = spool_stats_snapshot();
  ASSERT_TRUE(begin_data_spool(dcr));
  EXPECT_TRUE(sjcr->spool_attributes) << "data spooling turns attribute spooling on";
  EXPECT_TRUE(dcr->spooling);
  EXPECT_EQ(spool_stats_snapshot().data_jobs, before.data_jobs + 1);

  // Two full blocks stay in the spool; the third brings the limit.
  ASSERT_TRUE(write_records(2, kFill)) << dev->errmsg;
  struct stat st;
  ASSERT_EQ(stat(spool_path().c_str(), &st), 0);
  EXPECT_EQ((uint64_t)st.st_size, 2 * kSpooledBlock);
  EXPECT_EQ(dev->file_addr, label_end_) << "nothing reaches the volume before the limit";

  const int n = 40;
  ASSERT_TRUE(write_records(n, kFill)) << dev->errmsg;
  EXPECT_GT(dev->file_addr, label_end_);
  ASSERT_EQ(stat(spool_path().c_str(), &st), 0);
  EXPECT_LT((uint64_t)st.st_size, dcr->max_job_spool_size) << "each copy empties the spool";
  EXPECT_EQ((uint64_t)st.st_size, dcr->job_spool_size);
  EXPECT_GE(count_of(log(), "User specified spool size reached."), 10);
  EXPECT_EQ(count_of(log(), "User specified spool size reached."), count_of(log(), "Spooling data again ..."));

  ASSERT_TRUE(commit_data_spool(dcr)) << dev->errmsg;
  EXPECT_TRUE(dcr->device_locked) << "a commit leaves the device locked for the release";
  dcr->device_locked = false;
  unlock_device(dev);
  EXPECT_NE(stat(spool_path().c_str(), &st), 0) << "the spool file is deleted";
  EXPECT_EQ(dcr->spool_fd, -1);
  EXPECT_EQ(dev->spool_size, 0u);
  SPOOL_STATS after = spool_stats_snapshot();
  EXPECT_EQ(after.data_jobs, before.data_jobs);
  EXPECT_EQ(after.total_data_jobs, before.total_data_jobs + 1);
  EXPECT_NE(log().find("Committing spooled data to Volume \"Vol1\""), std::string::npos);

  // The first two writes were of records 1 and 2 too: the volume holds both
  // runs back to back; check the whole second run after the first.
  dev->close();
  ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
  DEV_RECORD* rec = new_record();
  std::vector<int> fis;
  while (read_block_from_dev(dcr, false)) {
    while (read_record_from_block(dcr, dcr->block, rec)) {
      if (!(rec->state & REC_PARTIAL) && rec->FileIndex > 0) fis.push_back(rec->FileIndex);
    }
  }
  free_record(rec);
  ASSERT_EQ(fis.size(), (size_t)(2 + n));
  for (int i = 0; i < n; i++) EXPECT_EQ(fis[2 + i], i + 1);
}

// A limit below one block copies each block on its own: hundreds of short
// copies, each through a fresh read-ahead, keep every record in order.
TEST_F(Spool, ManyShortCopiesKeepTheRecordsInOrder) {
  dcr->max_job_spool_size = 1;
  ASSERT_TRUE(begin_data_spool(dcr));
  const int n = 300;
  ASSERT_TRUE(write_records(n, kFill / 3)) << dev->errmsg;
  EXPECT_GE(count_of(log(), "User specified spool size reached."), n / 3 - 1);
  ASSERT_TRUE(commit_data_spool(dcr));
  dcr->device_locked = false;
  unlock_device(dev);
  expect_volume_holds(n, kFill / 3);
}

// The copy writes each block with the checksum taken when it was packed
// (or, for a block packed without one, when it was spooled): a byte that
// changed in the spool file meanwhile fails that block's checksum on the
// volume instead of being written as good data.
TEST_F(Spool, ChecksumOfASpooledBlockIsTakenBeforeTheSpool) {
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "byte changed in the spool" : "block packed without a checksum");
    restart();
    ASSERT_TRUE(begin_data_spool(dcr));
    DEV_RECORD* rec = pattern_record(1, 2, kFill);
    rec->VolSessionId = jcr->VolSessionId;
    rec->VolSessionTime = jcr->VolSessionTime;
    ASSERT_TRUE(write_record_to_block(dcr->block, rec));
    free_record(rec);
    if (!corrupt) dcr->block->crc_len = 0;
    ASSERT_TRUE(write_block_to_device(dcr));
    if (corrupt) {
      const char flipped = 0x5a;
      ASSERT_EQ(pwrite(dcr->spool_fd, &flipped, 1, sizeof(SPOOL_BLOCK_HEADER) + BLKHDR2_LENGTH + 100), 1);
    }
    ASSERT_TRUE(commit_data_spool(dcr));
    dcr->device_locked = false;
    unlock_device(dev);
    if (!corrupt) {
      expect_volume_holds(1, kFill);
      continue;
    }
    dev->close();
    ASSERT_GE(dev->open(dcr, OPEN_READ_ONLY), 0);
    int good = 0;
    while (read_block_from_dev(dcr, false)) good++;
    EXPECT_EQ(good, 1) << "only the label block reads";
    EXPECT_NE(std::string(dev->errmsg).find("Block checksum mismatch"), std::string::npos) << dev->errmsg;
  }
}

// The device's limit counts every job's spool on it.
TEST_F(Spool, CopiesAtTheDeviceLimit) {
  dev->max_spool_size = 2 * kSpooledBlock;
  dev->spool_size = kSpooledBlock;  // another job's spool
  ASSERT_TRUE(begin_data_spool(dcr));
  ASSERT_TRUE(write_records(1, kFill));
  EXPECT_EQ(count_of(log(), "User specified spool size reached."), 1);
  EXPECT_EQ(dev->spool_size, kSpooledBlock + kSpooledBlock) << "the other job's bytes stay counted";
  ASSERT_TRUE(commit_data_spool(dcr));
  dcr->device_locked = false;
  unlock_device(dev);
  EXPECT_EQ(dev->spool_size, kSpooledBlock);
  expect_volume_holds(1, kFill);
}

// A full spool disk: the first failure is an error, the spool is copied to
// the volume to make room and the write retried; a second failure in a row
// is fatal. Each spooled block is two writes (header, data).
TEST_F(Spool, WriteFaultsRetryOnceAfterACopy) {
  struct Case {
    const char* name;
    std::vector<int> fail_calls;
    bool short_write;
    bool ok;
    const char* first_msg;  // reported as an error, not fatal
    const char* fatal_msg;  // nullptr: none
  };
  const Case cases[] = {
      {"header once", {5}, false, true, "Error: Error writing header to spool file. ERR=", nullptr},
      {"data once", {6}, false, true, "Error: Error writing data to spool file. ERR=", nullptr},
      {"short data once", {6}, true, true, "Error: Error writing data to spool file. ERR=only 2048 of 4096", nullptr},
      {"short header once", {5}, true, true, "Error: Error writing header to spool file. ERR=only 6 of 12", nullptr},
      {"header twice", {5, 6}, false, false, "Error: Error writing header to spool file.",
       "Retrying after header spooling error failed."},
      {"data twice", {6, 8}, false, false, "Error: Error writing data to spool file.",
       "Retrying after data spooling error failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_TRUE(begin_data_spool(dcr));
    faults.fail_calls = c.fail_calls;
    faults.short_write = c.short_write;
    set_spool_write(faulty_write);
    const int n = 10;
    bool ok = write_records(n, kFill);
    set_spool_write(nullptr);
    EXPECT_EQ(ok, c.ok);
    std::string text = log();
    if (c.first_msg) EXPECT_NE(text.find(c.first_msg), std::string::npos) << text;
    if (c.fatal_msg) {
      EXPECT_NE(text.find(std::string("Fatal error: ") + c.fatal_msg), std::string::npos) << text;
      continue;
    }
    EXPECT_EQ(text.find("Fatal error"), std::string::npos) << "a mended failure is not fatal: " << text;
    EXPECT_EQ(count_of(text, "Writing spooled data to Volume."), 1) << text;
    ASSERT_TRUE(commit_data_spool(dcr));
    dcr->device_locked = false;
    unlock_device(dev);
    expect_volume_holds(n, kFill);
  }
}

// A spool file is never opened through a link nor over a file that exists,
// only in a directory nobody else may write, and under a name made only of
// checked parts.
TEST_F(Spool, RefusesUnsafeSpoolFiles) {
  const std::string victim = dir.file("victim");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  const Case cases[] = {
      {"link in place", [&] { ASSERT_EQ(symlink(victim.c_str(), spool_path().c_str()), 0); }, "ERR="},
      {"file in place", [&] { std::ofstream(spool_path()) << "x"; }, "File exists"},
      {"shared directory", [&] { chmod(spool_dir_.c_str(), 0777); }, "not private to the daemon"},
      {"job name with a slash", [&] { bstrncpy(sjcr->Job, "../../etc/x", sizeof(sjcr->Job)); },
       "Invalid daemon, job or device name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    std::ofstream(victim) << "keep";
    c.arrange();
    EXPECT_FALSE(begin_data_spool(dcr));
    EXPECT_FALSE(dcr->spooling);
    EXPECT_EQ(dcr->spool_fd, -1);
    std::string text = log();
    EXPECT_NE(text.find("Fatal error: Open data spool file"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(read_text(victim), "keep");
    chmod(spool_dir_.c_str(), 0700);
  }
}

// A header that claims more than the block buffer holds ends the copy.
TEST_F(Spool, TooBigSpoolHeaderEndsTheCopy) {
  ASSERT_TRUE(begin_data_spool(dcr));
  SPOOL_BLOCK_HEADER hdr{1, 1, kBlock * 4};
  ASSERT_EQ(::write(dcr->spool_fd, &hdr, sizeof(hdr)), (ssize_t)sizeof(hdr));
  EXPECT_FALSE(despool_data(dcr, false));
  EXPECT_FALSE(dcr->device_locked);
  EXPECT_NE(log().find("Spool block too big. Max 4096 bytes, got 16384"), std::string::npos) << log();
}

// An empty spool at commit writes nothing and reports at least one second.
TEST_F(Spool, EmptySpoolCommitsNothing) {
  ASSERT_TRUE(begin_data_spool(dcr));
  ASSERT_TRUE(commit_data_spool(dcr));
  dcr->device_locked = false;
  unlock_device(dev);
  EXPECT_EQ(dev->file_addr, label_end_);
  EXPECT_NE(log().find("Despooling elapsed time = 00:00:0"), std::string::npos) << log();
  EXPECT_NE(log().find("Transfer rate = 0 bytes/second"), std::string::npos) << log();
}

// Attributes wait in the spool file and reach the Director only at the
// commit of a good job; a failed job's attributes are dropped.
TEST_F(Spool, AttributesReachTheDirectorOnlyForAGoodJob) {
  ASSERT_TRUE(set_working_directory(spool_dir_.c_str()));
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed job" : "good job");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    BSOCK* dir_side = init_bsock(jcr, sv[0], "Director", "localhost", 0, nullptr, 0);
    BSOCK* peer = init_bsock(nullptr, sv[1], "Storage daemon", "localhost", 0, nullptr, 0);
    jcr->dir_bsock = dir_side;
    sjcr->spool_attributes = true;
    set_jcr_job_status(jcr, JOBSTAT_RUNNING);
    SPOOL_STATS before = spool_stats_snapshot();
    ASSERT_TRUE(begin_attribute_spool(jcr));
    ASSERT_TRUE(are_attributes_spooled(jcr));
    dir_side->spool = true;
    for (int i = 0; i < 3; i++) ASSERT_TRUE(bnet_fsend(dir_side, "UpdCat attr %d\n", i));
    dir_side->spool = false;
    char byte;
    EXPECT_EQ(recv(sv[1], &byte, 1, MSG_DONTWAIT), -1) << "nothing is sent before the commit";
    if (failed) set_jcr_job_status(jcr, JOBSTAT_ERROR);
    EXPECT_EQ(commit_attribute_spool(jcr), !failed);
    EXPECT_EQ(dir_side->spool_fd, nullptr);
    EXPECT_EQ(spool_stats_snapshot().attr_jobs, before.attr_jobs);
    bnet_sig(dir_side, NETSIG_EOD);
    std::vector<std::string> got;
    while (bnet_recv(peer) > 0) got.push_back(peer->msg);
    if (failed) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"UpdCat attr 0\n", "UpdCat attr 1\n", "UpdCat attr 2\n"}));
      EXPECT_NE(log().find("Sending spooled attrs to the Director. Despooling 54 bytes ..."), std::string::npos)
          << log();
    }
    jcr->dir_bsock = nullptr;
    bnet_close(dir_side);
    bnet_close(peer);
  }
  // No attribute spool file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(spool_dir_))
    EXPECT_EQ(e.path().filename().string().find(".attr."), std::string::npos) << e.path();
}

// The status lines follow the statistics.
TEST_F(Spool, StatusLinesAfterSpooling) {
  ASSERT_TRUE(begin_data_spool(dcr));
  ASSERT_TRUE(write_records(3, kFill));
  std::string out;
  list_spool_stats([](const char* t, int len, void* ctx) { static_cast<std::string*>(ctx)->append(t, len); },
                   &out);
  EXPECT_NE(out.find("Data spooling: "), std::string::npos) << out;
  EXPECT_NE(out.find(" active jobs, "), std::string::npos) << out;
  EXPECT_NE(out.find("max bytes/job.\n"), std::string::npos) << out;
}

}  // namespace
