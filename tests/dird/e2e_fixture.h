// The end-to-end fixture: the real Director and Storage daemon with the test
// File daemon on loopback, an SQLite catalog and a file device. Shared by the
// Director's end-to-end tests and the Storage daemon's read-back test (which
// does not link the catalog, so it uses run_job and never run_backup).
#pragma once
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

namespace e2e {

inline const std::string kBin = WYVORN_BINARY_DIR;

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A loopback port that was free a moment ago.
inline int free_port() {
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

inline bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  bool ok = connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
  close(fd);
  return ok;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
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
inline int wait_child(pid_t pid, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_child(pid, 3) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

inline int rows_cb(void* ctx, int n, char** row) {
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
  size_t jobmedia_volumes = 0;  // distinct volumes among the JobMedia rows of the job
  size_t media = 0;     // Media rows of the catalog
  std::string jobid;    // JobId of the job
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
    RunResult r = run_job(job_extra, fault);
    read_catalog(r);
    return r;
  }

  // Runs the job as run_backup does without reading the catalog.
  RunResult run_job(const std::string& job_extra, const std::string& fault) {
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
                   "\"\n Maximum Concurrent Jobs = 1\n Password = \"dir-pw-5\"\n Messages = Standard\n" + director_extra_ + "}\n"
                   "Job {\n Name = E2eJob\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Tree\n"
                   " Storage = File\n Messages = Standard\n Pool = Full\n Write Bootstrap = \"" + bsr() + "\"\n" +
                   job_extra + "}\n"
                   "FileSet {\n Name = Tree\n Include {\n  Options {\n   signature = MD5\n  }\n  File = \"" +
                   dir_ + "/data\"\n }\n}\n"
                   "Client {\n Name = e2e-fd\n Address = 127.0.0.1\n FD Port = " + std::to_string(fd_port) +
                   "\n Catalog = Cat\n Password = \"fd-pw-33\"\n" + client_extra_ + "}\n"
                   "Storage {\n Name = File\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
                   "\n Password = \"sd-pw-71\"\n Device = FileStorage\n Media Type = File\n" + storage_extra_ + "}\n"
                   "Catalog {\n Name = Cat\n dbname = \"catalog\"\n user = \"wyvorn\"\n password = \"\"\n}\n"
                   "Messages {\n Name = Standard\n append = \"" + w_ + "/dir.log\" = all, !skipped\n}\n"
                   "Pool {\n Name = Full\n Pool Type = Backup\n Label Format = \"Full-\"\n Storage = File\n" + pool_extra_ + "}\n");
    write_file(w_ + "/query.sql", "");
    unlink((w_ + "/dir.log").c_str());
    pid_t dir_pid =
        spawn({kBin + "/dird/wyvorn-dir", "-f", "-s", "-r", "E2eJob", "-c", w_ + "/dir.conf"}, w_ + "/dir.out");
    r.rc = wait_child(dir_pid, 8);
    if (r.rc < 0) stop_child(dir_pid);
    r.log = read_file(w_ + "/dir.log");
    return r;
  }

  void read_catalog(RunResult& r) {
    B_DB* db = db_init_database(nullptr, "catalog", "wyvorn", "", nullptr, 0, nullptr, 0, w_.c_str());
    if (!db || !db_open_database(nullptr, db)) {
      r.log += "\ncatalog not readable";
      if (db) db_close_database(nullptr, db);
      return;
    }
    std::vector<std::vector<std::string>> jobs, media, volumes, media_rows;
    db_sql_query(db, "SELECT JobStatus, JobId FROM Job WHERE JobId=(SELECT max(JobId) FROM Job)", rows_cb, &jobs);
    db_sql_query(db,
                 "SELECT Path.Path || Filename.Name, File.Digest FROM File JOIN Path ON "
                 "File.PathId=Path.PathId JOIN Filename ON File.FilenameId=Filename.FilenameId "
                 "WHERE File.JobId=(SELECT max(JobId) FROM Job)",
                 rows_cb, &r.files);
    db_sql_query(db, "SELECT JobId FROM JobMedia WHERE JobId=(SELECT max(JobId) FROM Job)", rows_cb, &media);
    db_sql_query(db, "SELECT DISTINCT MediaId FROM JobMedia WHERE JobId=(SELECT max(JobId) FROM Job)", rows_cb,
                 &volumes);
    db_sql_query(db, "SELECT MediaId FROM Media", rows_cb, &media_rows);
    db_close_database(nullptr, db);
    if (jobs.size() == 1) {
      r.status = jobs[0][0];
      r.jobid = jobs[0][1];
    }
    r.jobmedia = media.size();
    r.jobmedia_volumes = volumes.size();
    r.media = media_rows.size();
  }

  std::string bsr() const { return w_ + "/E2eJob.bsr"; }

  std::string dir_, w_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::string pool_extra_;  // extra lines of the Pool resource
  // Extra lines of the Director, Client and Storage resources (a later
  // directive replaces an earlier one).
  std::string director_extra_, client_extra_, storage_extra_;
  int dir_port_ = 0, sd_port_ = 0;
  pid_t sd_pid_ = -1, fd_pid_ = -1;
};

}  // namespace e2e
