// End-to-end backup: the real Director and Storage daemon with the test File daemon on loopback, an SQLite catalog and a file device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cats/cats.h"

namespace {

const std::string kBin = WYVORN_BINARY_DIR;

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A loopback port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&sa, sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, (sockaddr*)&sa, &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  bool ok = connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
  close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(out.c_str(), "a", stdout);
    if (f) dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `seconds` for the child; its exit status, or -1 when it did not end.
int wait_child(pid_t pid, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_child(pid, 3) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

int rows_cb(void* ctx, int n, char** row) {
  auto* out = static_cast<std::vector<std::vector<std::string>>*>(ctx);
  std::vector<std::string> r;
  for (int i = 0; i < n; i++) r.push_back(row[i] ? row[i] : "");
  out->push_back(r);
  return 0;
}

// What one run of the Director left behind.
struct RunResult {
  int rc = -1;          // the Director's exit status, -1 when it did not end
  std::string log;      // the Director's job messages and output
  std::string status;   // JobStatus of the Job row
  std::vector<std::vector<std::string>> files;  // path+name, digest of each File row of the job
  size_t jobmedia = 0;  // JobMedia rows of the job
};

class E2eBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wyvorn-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    w_ = dir_ + "/work";
    for (const char* d : {"/work", "/volumes", "/data", "/data/sub dir", "/data/sub dir/deep", "/data/sub dir/deep/er"})
      mkdir((dir_ + d).c_str(), 0700);
    std::string big;
    for (int i = 0; big.size() < 700000; i++) big += "line " + std::to_string(i) + " of the big file\n";
    files_ = {
        {"empty", ""},
        {"big.bin", big},
        {"name with blanks.txt", "blanks\n"},
        {"sub dir/deep/er/leaf", "deep leaf\n"},
    };
    for (auto& [name, data] : files_) write_file(dir_ + "/data/" + name, data);
    dir_port_ = free_port();
    sd_port_ = free_port();
    write_file(w_ + "/sd.conf",
               "Storage {\n Name = e2e-sd\n SDAddress = 127.0.0.1\n SDPort = " + std::to_string(sd_port_) +
                   "\n WorkingDirectory = \"" + w_ + "\"\n Pid Directory = \"" + w_ +
                   "\"\n Maximum Concurrent Jobs = 5\n}\n"
                   "Director {\n Name = e2e-dir\n Password = \"sd-pw-71\"\n}\n"
                   "Device {\n Name = FileStorage\n Media Type = File\n Device Type = File\n Archive Device = \"" +
                   dir_ + "/volumes\"\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n"
                          " RemovableMedia = no\n AlwaysOpen = no\n}\n"
                          "Messages {\n Name = Standard\n director = e2e-dir = all\n}\n");
    sd_pid_ = spawn({kBin + "/stored/wyvorn-sd", "-f", "-c", w_ + "/sd.conf"}, w_ + "/sd.out");
    for (int i = 0; i < 250 && !port_accepts(sd_port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(port_accepts(sd_port_)) << read_file(w_ + "/sd.out");
  }
  void TearDown() override {
    stop_child(fd_pid_);
    stop_child(sd_pid_);
    if (!HasFailure()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)system(cmd.c_str());
    } else {
      fprintf(stderr, "e2e files kept in %s\n", dir_.c_str());
    }
  }

  // Starts a test File daemon (with an optional fault) and runs the Job
  // E2eJob once with `job_extra` lines in its resource.
  RunResult run_backup(const std::string& job_extra, const std::string& fault) {
    RunResult r;
    stop_child(fd_pid_);
    unlink((w_ + "/fd.port").c_str());
    std::vector<std::string> fd_args = {kBin + "/tests/test-fd", "--password", "fd-pw-33", "--name", "e2e-fd",
                                        "--port", "0", "--port-file", w_ + "/fd.port", "--log", w_ + "/fd.log"};
    if (!fault.empty()) fd_args.insert(fd_args.end(), {"--fault", fault});
    fd_pid_ = spawn(fd_args, w_ + "/fd.out");
    int fd_port = 0;
    for (int i = 0; i < 250 && fd_port == 0; i++) {
      fd_port = atoi(read_file(w_ + "/fd.port").c_str());
      if (!fd_port) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fd_port) {
      r.log = "the test File daemon did not start: " + read_file(w_ + "/fd.out");
      return r;
    }
    write_file(w_ + "/dir.conf",
               "Director {\n Name = e2e-dir\n DirAddress = 127.0.0.1\n DirPort = " + std::to_string(dir_port_) +
                   "\n QueryFile = \"" + w_ + "/query.sql\"\n WorkingDirectory = \"" + w_ +
                   "\"\n PidDirectory = \"" + w_ +
                   "\"\n Maximum Concurrent Jobs = 1\n Password = \"dir-pw-5\"\n Messages = Standard\n}\n"
                   "Job {\n Name = E2eJob\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Tree\n"
                   " Storage = File\n Messages = Standard\n Pool = Full\n Write Bootstrap = \"" + bsr() + "\"\n" +
                   job_extra + "}\n"
                   "FileSet {\n Name = Tree\n Include {\n  Options {\n   signature = MD5\n  }\n  File = \"" +
                   dir_ + "/data\"\n }\n}\n"
                   "Client {\n Name = e2e-fd\n Address = 127.0.0.1\n FD Port = " + std::to_string(fd_port) +
                   "\n Catalog = Cat\n Password = \"fd-pw-33\"\n}\n"
                   "Storage {\n Name = File\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
                   "\n Password = \"sd-pw-71\"\n Device = FileStorage\n Media Type = File\n}\n"
                   "Catalog {\n Name = Cat\n dbname = \"catalog\"\n user = \"wyvorn\"\n password = \"\"\n}\n"
                   "Messages {\n Name = Standard\n append = \"" + w_ + "/dir.log\" = all, !skipped\n}\n"
                   "Pool {\n Name = Full\n Pool Type = Backup\n Label Format = \"Full-\"\n Storage = File\n}\n");
    write_file(w_ + "/query.sql", "");
    unlink((w_ + "/dir.log").c_str());
    pid_t dir_pid =
        spawn({kBin + "/dird/wyvorn-dir", "-f", "-s", "-r", "E2eJob", "-c", w_ + "/dir.conf"}, w_ + "/dir.out");
    r.rc = wait_child(dir_pid, 8);
    if (r.rc < 0) stop_child(dir_pid);
    r.log = read_file(w_ + "/dir.log");

    B_DB* db = db_init_database(nullptr, "catalog", "wyvorn", "", nullptr, 0, nullptr, 0, w_.c_str());
    if (!db || !db_open_database(nullptr, db)) {
      r.log += "\ncatalog not readable";
      if (db) db_close_database(nullptr, db);
      return r;
    }
    std::vector<std::vector<std::string>> jobs, media;
    db_sql_query(db, "SELECT JobStatus FROM Job WHERE JobId=(SELECT max(JobId) FROM Job)", rows_cb, &jobs);
    db_sql_query(db,
                 "SELECT Path.Path || Filename.Name, File.Digest FROM File JOIN Path ON "
                 "File.PathId=Path.PathId JOIN Filename ON File.FilenameId=Filename.FilenameId "
                 "WHERE File.JobId=(SELECT max(JobId) FROM Job)",
                 rows_cb, &r.files);
    db_sql_query(db, "SELECT JobId FROM JobMedia WHERE JobId=(SELECT max(JobId) FROM Job)", rows_cb, &media);
    db_close_database(nullptr, db);
    if (jobs.size() == 1) r.status = jobs[0][0];
    r.jobmedia = media.size();
    return r;
  }

  std::string bsr() const { return w_ + "/E2eJob.bsr"; }

  std::string dir_, w_;
  std::vector<std::pair<std::string, std::string>> files_;
  int dir_port_ = 0, sd_port_ = 0;
  pid_t sd_pid_ = -1, fd_pid_ = -1;
};

TEST_F(E2eBackup, FullBackupOfATreeEndsWithEveryFileInTheCatalogAndABootstrap) {
  RunResult r = run_backup("", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "T") << r.log << read_file(w_ + "/sd.out") << read_file(w_ + "/fd.log");
  EXPECT_NE(r.log.find("Termination:            Backup OK\n"), std::string::npos) << r.log;
  std::set<std::string> in_catalog;
  for (auto& row : r.files) in_catalog.insert(row[0]);
  for (auto& [name, data] : files_) {
    const std::string full = dir_ + "/data/" + name;
    EXPECT_TRUE(in_catalog.count(full)) << full << " missing from the File table\n" << r.log;
  }
  for (auto& row : r.files) {
    if (row[0] == dir_ + "/data/big.bin") {
      EXPECT_FALSE(row[1].empty()) << "no digest for the big file";
    }
  }
  EXPECT_GT(r.jobmedia, 0u) << "no JobMedia row";
  EXPECT_NE(read_file(bsr()).find("Volume=\"Full-"), std::string::npos) << read_file(bsr()) << r.log;
}

// A faulty File daemon stream or a spooling request fails the job with its
// reason, and after the fault the Storage daemon runs the next job. One run
// per test keeps each test short.
struct FailCase {
  const char* job_extra;
  const char* fault;
  const char* message;
  bool then_next_job;
  bool second_file_has_data;  // the faults of the test File daemon hit FileIndex 2 ("empty")
};

class E2eFailedBackup : public E2eBackup, public ::testing::WithParamInterface<FailCase> {};

TEST_P(E2eFailedBackup, EndsTheJobInErrorWithItsReason) {
  const FailCase& c = GetParam();
  if (c.second_file_has_data) write_file(dir_ + "/data/empty", "now with data\n");
  RunResult r = run_backup(c.job_extra, c.fault);
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  EXPECT_EQ(r.status, "E") << r.log;
  EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Termination:            *** Backup Error ***"), std::string::npos) << r.log;
  if (c.then_next_job) {
    RunResult next = run_backup("", "");
    EXPECT_EQ(next.status, "T") << next.log;
    EXPECT_GE(next.files.size(), files_.size()) << next.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eFailedBackup,
                         ::testing::Values(FailCase{"", "bad-header", "Malformed data header from FD: x2 ", true, false},
                                           FailCase{"", "skip-index", "File index from FD not positive or sequential",
                                                    false, false},
                                           FailCase{"", "drop", "Network error on data channel.", true, true},
                                           FailCase{" Spool Data = yes\n", "", "Data spooling is not available yet.",
                                                    false, false},
                                           FailCase{" Spool Attributes = yes\n", "",
                                                    "Attribute spooling is not available yet.", false, false}));

}  // namespace
