// End-to-end restores: backups made by the real Director and Storage daemon
// are read back by bootstrap and written by the test File daemon under a
// restore location. A test peer stands in for the Director's restore job: it
// starts the Storage daemon's read job (job line, read storage, bootstrap,
// "run") and tells the test File daemon to restore.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "lib/cram_md5.h"
#include "tests/dird/e2e_fixture.h"
#include "tests/stored/sd_peer.h"

namespace {

using namespace e2e;

struct Restore {
  std::string sd_replies;  // what the Storage daemon's Director session said, one line each
  std::string fd_end;      // the File daemon's end line
  int sd_status = -1;      // status number of the 3099 line
};

class E2eRestore : public E2eBackup {
 protected:
  // Runs one restore of `bootstrap` for a job named `job` into `where`.
  Restore restore(const std::string& job, int jobid, const std::string& bootstrap, const std::string& where,
                  const std::string& fd_port_file) {
    Restore out;
    BSOCK* sd = sd_connect(sd_port_);
    if (!sd) return out;
    std::string reply;
    if (!director_hello(sd, "e2e-dir", password_digest("sd-pw-71").c_str(), &reply)) {
      out.sd_replies = "hello: " + reply;
      bnet_close(sd);
      return out;
    }
    char line[1024];
    snprintf(line, sizeof(line),
             "JobId=%d job=%s job_name=Restore client_name=e2e-fd type=%d level=%d FileSet=Tree NoAttr=0 "
             "SpoolAttr=0 FileSetMD5=abc123 SpoolData=0 WritePartAfterJob=0 PreferMountedVols=1\n",
             jobid, job.c_str(), 'R', 'F');
    send_text(sd, line);
    reply = recv_text(sd);
    out.sd_replies += reply;
    unsigned sdid = 0, sdtime = 0;
    sscanf(reply.c_str(), "3000 OK Job SDid=%u SDtime=%u", &sdid, &sdtime);
    std::string key = auth_key_of(reply);
    send_text(sd, "use storage=File media_type=File pool_name=Full pool_type=Backup append=0 copy=0 stripe=0\n");
    send_text(sd, "use device=FileStorage\n");
    bnet_sig(sd, NETSIG_EOD);
    bnet_sig(sd, NETSIG_EOD);
    out.sd_replies += recv_text(sd);
    send_text(sd, "bootstrap\n");
    send_text(sd, bootstrap);
    bnet_sig(sd, NETSIG_EOD);
    out.sd_replies += recv_text(sd);
    send_text(sd, "run\n");
    // The Director's side of the running job: its status lines, and the
    // catalog answers for the volumes it reads.
    std::thread director([&] {
      for (;;) {
        std::string s = recv_text(sd);
        out.sd_replies += s;
        char vol[128];
        if (sscanf(s.c_str(), "CatReq Job=%*s GetVolInfo VolName=%127s write=0", vol) == 1) {
          send_text(sd, std::string("1000 OK VolName=") + vol +
                            " VolJobs=1 VolFiles=0 VolBlocks=1 VolBytes=1 VolMounts=1 VolErrors=0 VolWrites=1 "
                            "MaxVolBytes=0 VolCapacityBytes=0 VolStatus=Full Slot=0 MaxVolJobs=0 MaxVolFiles=0 "
                            "InChanger=0 VolReadTime=0 VolWriteTime=0 EndFile=0 EndBlock=0 VolParts=0 LabelType=0 "
                            "MediaId=1\n");
        }
        if (sscanf(s.c_str(), "3099 Job %*s end JobStatus=%d", &out.sd_status) == 1 || s == "<closed>") break;
      }
    });

    // The File daemon's side of the Director's restore job.
    BSOCK* fd = sd_connect(atoi(read_file(fd_port_file).c_str()));
    if (fd) {
      int tls = 0;
      bool compatible = false;
      const std::string secret = password_digest("fd-pw-33");
      send_text(fd, "Hello Director e2e-dir calling\n");
      bool ok = cram_md5_respond(fd, secret.c_str(), &tls, &compatible) &&
                cram_md5_challenge(fd, secret.c_str(), 0, true) && recv_text(fd) == "2000 OK Hello\n";
      snprintf(line, sizeof(line), "JobId=%d Job=%s SDid=%u SDtime=%u Authorization=%s\n", jobid, job.c_str(), sdid,
               sdtime, key.c_str());
      ok = ok && send_text(fd, line) && recv_text(fd).rfind("2000 OK Job", 0) == 0;
      snprintf(line, sizeof(line), "storage address=127.0.0.1 port=%d ssl=0\n", sd_port_);
      ok = ok && send_text(fd, line) && recv_text(fd) == "2000 OK storage\n";
      ok = ok && send_text(fd, "bootstrap\n") && send_text(fd, bootstrap) && bnet_sig(fd, NETSIG_EOD) &&
           recv_text(fd) == "2000 OK bootstrap\n";
      ok = ok && send_text(fd, "restore replace=a prelinks=0 where=" + where + "\n") &&
           recv_text(fd) == "2000 OK restore\n";
      if (ok) out.fd_end = recv_text(fd);
      bnet_sig(fd, NETSIG_TERMINATE);
      bnet_close(fd);
    }
    director.join();
    bnet_close(sd);
    return out;
  }

  // The restored files under `where` of the tree `tree` of the backup.
  void expect_restored(const std::string& where, const std::string& tree,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    for (auto& [name, data] : files) {
      const std::string path = where + dir_ + tree + name;
      EXPECT_EQ(read_file(path), data) << path;
      struct stat orig, back;
      if (stat(path.c_str(), &back) == 0 && stat((dir_ + tree + name).c_str(), &orig) == 0) {
        EXPECT_EQ(orig.st_mode, back.st_mode) << path;
        EXPECT_EQ(orig.st_mtime, back.st_mtime) << path;
      }
    }
  }

  // The sessions named by the "<SD: restored" lines of a File daemon log.
  static std::map<std::string, int> restored_sessions(const std::string& log) {
    std::map<std::string, int> out;
    for (size_t at = log.find("<SD: restored"); at != std::string::npos; at = log.find("<SD: restored", at + 1)) {
      size_t s = log.find("session=", at);
      out[log.substr(s + 8, log.find(' ', s) - s - 8)]++;
    }
    return out;
  }
};

TEST_F(E2eRestore, TwoInterleavedBackupsAreReadBackOneAtATimeByBootstrap) {
  RunResult r = run_two_jobs_at_once([&] { return count(read_file(w_ + "/dir.log"), "Termination:") == 2; });
  ASSERT_GE(r.rc, 0) << r.log;
  const std::string bsr1 = read_file(w_ + "/E2eJob.bsr"), bsr2 = read_file(w_ + "/E2eJob2.bsr");
  ASSERT_NE(bsr1.find("VolSessionId="), std::string::npos) << bsr1;
  ASSERT_NE(bsr2.find("VolSessionId="), std::string::npos) << bsr2;

  // The second job's files only, then the first job's, each from its own
  // File daemon's log.
  const std::string where2 = dir_ + "/restore2", where1 = dir_ + "/restore1";
  Restore second = restore("Restore.2026-12-27_05.00.00_01", 901, bsr2, where2, w_ + "/fd2.port");
  EXPECT_EQ(84, second.sd_status) << second.sd_replies << read_file(w_ + "/sd.out");
  EXPECT_EQ(0u, second.fd_end.find("2800 End Job TermCode=84 JobFiles=")) << second.fd_end << read_file(w_ + "/fd2.log");
  expect_restored(where2, "/data2/", files2_);
  EXPECT_NE(0, access((where2 + dir_ + "/data").c_str(), F_OK)) << "files of the other job were restored";
  EXPECT_EQ(1u, restored_sessions(read_file(w_ + "/fd2.log")).size()) << read_file(w_ + "/fd2.log");

  Restore first = restore("Restore.2026-12-27_05.00.00_02", 902, bsr1, where1, w_ + "/fd.port");
  EXPECT_EQ(84, first.sd_status) << first.sd_replies << read_file(w_ + "/sd.out");
  expect_restored(where1, "/data/", files_);
  EXPECT_NE(0, access((where1 + dir_ + "/data2").c_str(), F_OK)) << "files of the other job were restored";
  std::map<std::string, int> s1 = restored_sessions(read_file(w_ + "/fd.log"));
  std::map<std::string, int> s2 = restored_sessions(read_file(w_ + "/fd2.log"));
  ASSERT_EQ(1u, s1.size());
  EXPECT_NE(s1.begin()->first, s2.begin()->first);
}

// One case a test: each case is a fresh set of daemons and volumes.
class E2eRestoreSpan : public E2eRestore, public ::testing::WithParamInterface<int> {};

TEST_P(E2eRestoreSpan, AReadSpansTheVolumesOfItsBootstrap) {
  const size_t want_volumes = (size_t)GetParam();
  pool_extra_ = want_volumes == 2 ? " Maximum Volume Bytes = 700 KB\n" : " Maximum Volume Bytes = 300 KB\n";
  RunResult r = run_job("", "");
  ASSERT_EQ(r.rc, 0) << r.log;
  const std::string bsr = read_file(E2eBackup::bsr());
  std::set<std::string> volumes;
  for (size_t at = bsr.find("Volume="); at != std::string::npos; at = bsr.find("Volume=", at + 1))
    volumes.insert(bsr.substr(at, bsr.find('\n', at) - at));
  ASSERT_EQ(want_volumes, volumes.size()) << bsr;
  const std::string where = dir_ + "/restore";
  Restore back = restore("Restore.2026-12-27_05.00.00_03", 903, bsr, where, w_ + "/fd.port");
  EXPECT_EQ(84, back.sd_status) << back.sd_replies << read_file(w_ + "/sd.out");
  expect_restored(where, "/data/", files_);
  EXPECT_EQ(std::string::npos, read_file(w_ + "/fd.log").find("!digest mismatch")) << read_file(w_ + "/fd.log");
}

INSTANTIATE_TEST_SUITE_P(Volumes, E2eRestoreSpan, ::testing::Values(2, 3));

// Two jobs write at once on one device with volumes of 300 KB: each job's
// data lies on three volumes or more with the other job's sessions between.
// Each bootstrap reads back its own job's files, whole, and only those.
TEST_F(E2eRestore, AJobOnThreeVolumesBetweenAnotherJobsSessionsIsReadBackByBootstrap) {
  pool_extra_ = " Maximum Volume Bytes = 300 KB\n";
  RunResult r = run_two_jobs_at_once([&] { return count(read_file(w_ + "/dir.log"), "Termination:") == 2; });
  ASSERT_GE(r.rc, 0) << r.log;
  // Some volume holds blocks of both jobs.
  ASSERT_FALSE(query("SELECT MediaId FROM JobMedia GROUP BY MediaId HAVING count(DISTINCT JobId) = 2").empty())
      << r.log;
  struct Case {
    const char* job;
    int jobid;
    const char* tree;
    const char* other_tree;
    const char* fd_tag;
  } cases[] = {{"E2eJob", 905, "/data/", "/data2", ""}, {"E2eJob2", 906, "/data2/", "/data", "2"}};
  std::set<std::string> sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const std::string bsr = read_file(w_ + "/" + c.job + ".bsr");
    std::set<std::string> volumes;
    for (size_t at = bsr.find("Volume="); at != std::string::npos; at = bsr.find("Volume=", at + 1))
      volumes.insert(bsr.substr(at, bsr.find('\n', at) - at));
    ASSERT_GE(volumes.size(), 3u) << bsr << r.log;
    const std::string where = dir_ + "/restore" + c.fd_tag, fd_log = w_ + "/fd" + c.fd_tag + ".log";
    Restore back = restore(std::string("Restore.2026-12-27_05.00.00_1") + c.fd_tag, c.jobid, bsr, where,
                           w_ + "/fd" + c.fd_tag + ".port");
    EXPECT_EQ(84, back.sd_status) << back.sd_replies << read_file(w_ + "/sd.out");
    EXPECT_EQ(0u, back.fd_end.find("2800 End Job TermCode=84 JobFiles=")) << back.fd_end << read_file(fd_log);
    expect_restored(where, c.tree, c.tree == std::string("/data/") ? files_ : files2_);
    EXPECT_NE(0, access((where + dir_ + c.other_tree + "/").c_str(), F_OK)) << "files of the other job were restored";
    EXPECT_EQ(std::string::npos, read_file(fd_log).find("!digest mismatch")) << read_file(fd_log);
    std::map<std::string, int> got = restored_sessions(read_file(fd_log));
    ASSERT_EQ(1u, got.size()) << read_file(fd_log);
    sessions.insert(got.begin()->first);
  }
  EXPECT_EQ(2u, sessions.size());
}

// A volume cut short in the job's last block: the Storage daemon reports the
// short block and sends what it could read, but the read does not end as a
// good one.
TEST_F(E2eRestore, AReadThatSkippedAnUnreadableBlockEndsInError) {
  RunResult r = run_job("", "");
  ASSERT_EQ(r.rc, 0) << r.log;
  const std::string bsr = read_file(E2eBackup::bsr());
  const size_t at = bsr.find("Volume=\"");
  ASSERT_NE(at, std::string::npos) << bsr;
  const std::string volume = bsr.substr(at + 8, bsr.find('"', at + 8) - at - 8);
  const std::string path = dir_ + "/volumes/" + volume;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  ASSERT_EQ(truncate(path.c_str(), st.st_size - 4000), 0);
  Restore back = restore("Restore.2026-12-27_05.00.00_05", 907, bsr, dir_ + "/restore", w_ + "/fd.port");
  EXPECT_EQ(69, back.sd_status) << back.sd_replies << read_file(w_ + "/sd.out");
  EXPECT_NE(back.sd_replies.find("Short block"), std::string::npos) << back.sd_replies;
}

// A File daemon may ask only for what the Director sent for the job.
TEST_F(E2eRestore, AFileDaemonBootstrapBeyondTheDirectorsIsRefused) {
  RunResult r = run_job("", "");
  ASSERT_EQ(r.rc, 0) << r.log;
  const std::string bsr = read_file(E2eBackup::bsr());
  std::string other = bsr;
  size_t at = other.find("VolSessionId=");
  ASSERT_NE(at, std::string::npos);
  other.replace(at, other.find('\n', at) - at, "VolSessionId=1-99");
  ASSERT_NE(other, bsr);

  // The File daemon forwards what it got: a wider bootstrap than the
  // Director's to the Storage daemon is refused.
  BSOCK* sd = sd_connect(sd_port_);
  ASSERT_NE(sd, nullptr);
  ASSERT_TRUE(director_hello(sd, "e2e-dir", password_digest("sd-pw-71").c_str(), nullptr));
  send_text(sd,
            "JobId=904 job=Restore.2026-12-27_05.00.00_04 job_name=Restore client_name=e2e-fd type=82 level=70 "
            "FileSet=Tree NoAttr=0 SpoolAttr=0 FileSetMD5=abc123 SpoolData=0 WritePartAfterJob=0 "
            "PreferMountedVols=1\n");
  std::string reply = recv_text(sd);
  std::string key = auth_key_of(reply);
  send_text(sd, "bootstrap\n");
  send_text(sd, bsr);
  bnet_sig(sd, NETSIG_EOD);
  EXPECT_EQ(recv_text(sd), "3000 OK bootstrap\n");
  send_text(sd, "run\n");
  EXPECT_EQ(recv_text(sd), "Status Job=Restore.2026-12-27_05.00.00_04 JobStatus=70\n");
  BSOCK* fd = sd_connect(sd_port_);
  ASSERT_NE(fd, nullptr);
  ASSERT_TRUE(filed_hello(fd, "Restore.2026-12-27_05.00.00_04", key));
  send_text(fd, "bootstrap\n");
  send_text(fd, other);
  bnet_sig(fd, NETSIG_EOD);
  EXPECT_EQ(recv_text(fd), "3904 Error bootstrap\n");
  bnet_close(fd);
  bool refused = false;
  for (int i = 0; i < 20 && !refused; i++) {
    std::string s = recv_text(sd);
    if (s == "<closed>") break;
    refused = s.find("3099 Job Restore.2026-12-27_05.00.00_04 end JobStatus=69") == 0;
  }
  EXPECT_TRUE(refused);
  bnet_close(sd);
}

}  // namespace

