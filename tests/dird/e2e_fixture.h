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
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cats/cats.h"
#include "tests/e2e_process.h"

namespace e2e {

inline const std::string kBin = WYVORN_BINARY_DIR;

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
    start_sd();
  }

  // (Re)starts the Storage daemon with the configuration the extra members
  // give now.
  void start_sd() {
    stop_child(sd_pid_);
    write_file(w_ + "/sd.conf", storage_daemon_conf("e2e-sd", sd_port_, w_, "e2e-dir", "sd-pw-71", dir_ + "/volumes",
                                                       sd_storage_extra_, sd_director_extra_, sd_device_extra_, sd_device_) +
                                   sd_more_ + sd_more());
    sd_pid_ = spawn({kBin + "/stored/wyvorn-sd", "-f", "-c", w_ + "/sd.conf"}, w_ + "/sd.out");
    for (int i = 0; i < 250 && !port_accepts(sd_port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(port_accepts(sd_port_)) << read_file(w_ + "/sd.out");
  }
  // Further Storage daemon resources (another Device); dir_ is known by then.
  virtual std::string sd_more() const { return ""; }
  void TearDown() override {
    stop_child(fd_pid_);
    stop_child(fd2_pid_);
    stop_child(sd_pid_);
    // The daemons and the File daemons run under the sanitizers of the build:
    // none may have found a fault, at exit either.
    for (const char* out : {"/dir.out", "/sd.out", "/fd.out", "/fd2.out"}) {
      const std::string text = read_file(w_ + out);
      for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        EXPECT_EQ(text.find(mark), std::string::npos) << w_ << out << ":\n" << text;
    }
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
    pid_t dir_pid = start_job(job_extra, fault, &r);
    if (dir_pid < 0) return r;
    r.rc = wait_child(dir_pid, job_seconds_);
    if (r.rc < 0) stop_child(dir_pid);
    r.log = read_file(w_ + "/dir.log");
    return r;
  }

  // Starts a test File daemon logging to fd<tag>.log, with `extra` options;
  // its port, or 0 with the reason appended to *why.
  int start_fd(const std::string& tag, const std::vector<std::string>& extra, pid_t* pid, std::string* why) {
    stop_child(*pid);
    const std::string port_file = w_ + "/fd" + tag + ".port";
    unlink(port_file.c_str());
    std::vector<std::string> args = {kBin + "/tests/test-fd", "--password", "fd-pw-33", "--name", "e2e-fd" + tag,
                                     "--port", "0", "--port-file", port_file, "--log", w_ + "/fd" + tag + ".log"};
    args.insert(args.end(), extra.begin(), extra.end());
    *pid = spawn(args, w_ + "/fd" + tag + ".out");
    int port = 0;
    for (int i = 0; i < 250 && port == 0; i++) {
      port = atoi(read_file(port_file).c_str());
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!port) *why += "the test File daemon did not start: " + read_file(w_ + "/fd" + tag + ".out");
    return port;
  }

  // Starts the test File daemon (with an optional fault) and a Director that
  // runs E2eJob once; the Director's pid, or -1 with the reason in r->log.
  pid_t start_job(const std::string& job_extra, const std::string& fault, RunResult* r) {
    std::vector<std::string> extra = fd_extra_;
    if (!fault.empty()) extra.insert(extra.end(), {"--fault", fault});
    int fd_port = start_fd("", extra, &fd_pid_, &r->log);
    if (!fd_port) return -1;
    write_dir_conf(fd_port, job_extra, "");
    return spawn({kBin + "/dird/wyvorn-dir", "-f", "-s", "-r", "E2eJob", "-c", w_ + "/dir.conf"}, w_ + "/dir.out");
  }

  // Writes the Director's configuration: the Job E2eJob with `job_extra`
  // lines, its Client at `fd_port`, and the resources in `more`.
  void write_dir_conf(int fd_port, const std::string& job_extra, const std::string& more) {
    const std::string max_jobs = " Maximum Concurrent Jobs = " + std::to_string(max_jobs_) + "\n";
    std::string catalog = "Catalog {\n Name = Cat\n dbname = \"" + cat_.name + "\"\n user = \"" + cat_.user +
                          "\"\n password = \"\"\n";
    if (!cat_.address.empty())
      catalog += " DB Address = \"" + cat_.address + "\"\n DB Port = " + std::to_string(cat_.port) + "\n";
    catalog += "}\n";
    write_file(w_ + "/dir.conf",
               "Director {\n Name = e2e-dir\n DirAddress = 127.0.0.1\n DirPort = " + std::to_string(dir_port_) +
                   "\n QueryFile = \"" + w_ + "/query.sql\"\n WorkingDirectory = \"" + w_ +
                   "\"\n PidDirectory = \"" + w_ + "\"\n" + max_jobs +
                   " Password = \"dir-pw-5\"\n Messages = Standard\n" + director_extra_ + "}\n"
                   "Job {\n Name = E2eJob\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Tree\n"
                   " Storage = File\n Messages = Standard\n Pool = Full\n Write Bootstrap = \"" + bsr() + "\"\n" +
                   job_extra + "}\n"
                   "FileSet {\n Name = Tree\n Include {\n  Options {\n   signature = MD5\n" + fileset_options_ +
                   "  }\n  File = \"" +
                   dir_ + "/data\"\n }\n}\n"
                   "Client {\n Name = e2e-fd\n Address = 127.0.0.1\n FD Port = " + std::to_string(fd_port) +
                   "\n Catalog = Cat\n Password = \"fd-pw-33\"\n" + client_extra_ + "}\n"
                   "Storage {\n Name = File\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
                   "\n Password = \"sd-pw-71\"\n Device = FileStorage\n Media Type = File\n" + max_jobs +
                   storage_extra_ + "}\n" + catalog +
                   "Messages {\n Name = Standard\n append = \"" + w_ + "/dir.log\" = all, !skipped\n}\n"
                   "Pool {\n Name = Full\n Pool Type = Backup\n Label Format = \"Full-\"\n Storage = File\n" +
                   pool_extra_ + "}\n" + more);
    write_file(w_ + "/query.sql", "");
    unlink((w_ + "/dir.log").c_str());
  }

  // Runs E2eJob against a test File daemon that stalls in the middle of its
  // second file (which needs more than one data message) and kills that File
  // daemon with SIGKILL once its log shows the stall. Reads no catalog.
  RunResult run_job_with_killed_fd() {
    RunResult r;
    pid_t dir_pid = start_job("", "stall", &r);
    if (dir_pid < 0) return r;
    bool stalled = wait_for([&] { return read_file(w_ + "/fd.log").find("!fault stall") != std::string::npos; }, 8);
    kill(fd_pid_, SIGKILL);
    waitpid(fd_pid_, nullptr, 0);
    fd_pid_ = -1;
    r.rc = wait_child(dir_pid, 8);
    if (r.rc < 0) stop_child(dir_pid);
    r.log = read_file(w_ + "/dir.log");
    if (!stalled) r.log += "\nthe test File daemon never stalled:\n" + read_file(w_ + "/fd.log");
    return r;
  }

  // Runs two jobs at once on the one device: E2eJob for the tree data/ and
  // E2eJob2 for the tree data2/ (files2_), each with a test File daemon of its
  // own, started together by a Schedule of the Director (run without -r).
  // The File daemons pause after every data message so that the jobs
  // overlap (see below). `ended` says when both jobs are
  // over; then the Director is stopped with SIGTERM. The result holds the
  // Director's exit status and its log.
  RunResult run_two_jobs_at_once(const std::function<bool()>& ended) {
    RunResult r;
    max_jobs_ = 2;
    for (const char* d : {"/data2", "/data2/inner"}) mkdir((dir_ + d).c_str(), 0700);
    std::string big;
    for (int i = 0; big.size() < 600000; i++) big += "second tree, line " + std::to_string(i) + "\n";
    files2_ = {{"big2.bin", big}, {"inner/small", "small file of the second tree\n"}};
    for (auto& [name, data] : files2_) write_file(dir_ + "/data2/" + name, data);
    // The job queue starts a job it admitted on its next pass, two seconds
    // on, and the scheduler makes E2eJob first: the first job is slowed so
    // that it still runs when the second starts, up to three seconds later.
    const std::vector<std::string> slow = {"--delay-ms", "500"};
    const std::vector<std::string> brisk = {"--delay-ms", "100"};
    int port_a = start_fd("", slow, &fd_pid_, &r.log);
    int port_b = start_fd("2", brisk, &fd2_pid_, &r.log);
    if (!port_a || !port_b) return r;
    // The Director runs in a time zone `offset` seconds west of UTC (the
    // seconds of the current minute, less one), so its local clock is one
    // second into a minute: the Schedule's run at that minute is due at once
    // and stays due for the next 58 seconds.
    time_t now = time(nullptr);
    int offset = (int)(now % 60) - 1;
    if (offset < 0) offset += 60;
    time_t local = now - offset;
    struct tm tm;
    gmtime_r(&local, &tm);
    char tz[32], minute[8];
    snprintf(tz, sizeof(tz), "WYV+00:00:%02d", offset);
    snprintf(minute, sizeof(minute), "%02d", tm.tm_min);
    write_dir_conf(port_a, " Schedule = Now\n",
                   "Schedule {\n Name = Now\n Run = Full" + run_extra_ + " hourly at 0:" + std::string(minute) +
                       "\n}\n"
                   "Job {\n Name = E2eJob2\n Type = Backup\n Level = Full\n Client = e2e-fd2\n FileSet = Tree2\n"
                   " Storage = File\n Messages = Standard\n Pool = Full\n Schedule = Now\n"
                   " Write Bootstrap = \"" + w_ + "/E2eJob2.bsr\"\n}\n"
                   "FileSet {\n Name = Tree2\n Include {\n  Options {\n   signature = MD5\n  }\n  File = \"" +
                   dir_ + "/data2\"\n }\n}\n"
                   "Client {\n Name = e2e-fd2\n Address = 127.0.0.1\n FD Port = " + std::to_string(port_b) +
                   "\n Catalog = Cat\n Password = \"fd-pw-33\"\n}\n");
    pid_t dir_pid = spawn({kBin + "/dird/wyvorn-dir", "-f", "-c", w_ + "/dir.conf"}, w_ + "/dir.out", tz);
    // The catalog is read only once both File daemons were reached: by then
    // the Director has made its tables.
    auto reached = [&](const std::string& log) { return read_file(log).find("<Director: Hello") != std::string::npos; };
    bool over = wait_for([&] { return reached(w_ + "/fd.log") && reached(w_ + "/fd2.log"); }, 8) &&
                wait_for(ended, 15) && wait_for([&] { return count(read_file(w_ + "/dir.log"), "Termination:") == 2; }, 4);
    kill(dir_pid, SIGTERM);
    r.rc = wait_child(dir_pid, 5);
    if (r.rc < 0) stop_child(dir_pid);
    r.log = read_file(w_ + "/dir.log");
    if (!over) r.log += "\nthe two jobs did not end\n" + read_file(w_ + "/dir.out");
    return r;
  }

  // Rows of an SQL query on the catalog (empty when it cannot be read).
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    B_DB* db = db_init_database(nullptr, cat_.name.c_str(), cat_.user.c_str(), "", cat_.address.c_str(), cat_.port,
                                nullptr, 0, w_.c_str());
    if (db && db_open_database(nullptr, db)) db_sql_query(db, sql.c_str(), rows_cb, &rows);
    if (db) db_close_database(nullptr, db);
    return rows;
  }

  void read_catalog(RunResult& r) {
    const std::string last = "(SELECT max(JobId) FROM Job)";
    std::vector<std::vector<std::string>> jobs = query("SELECT JobStatus, JobId FROM Job WHERE JobId=" + last);
    r.files = query(
        "SELECT Path.Path || Filename.Name, File.Digest FROM File JOIN Path ON "
        "File.PathId=Path.PathId JOIN Filename ON File.FilenameId=Filename.FilenameId "
        "WHERE File.JobId=" + last);
    r.jobmedia = query("SELECT JobId FROM JobMedia WHERE JobId=" + last).size();
    r.jobmedia_volumes = query("SELECT DISTINCT MediaId FROM JobMedia WHERE JobId=" + last).size();
    r.media = query("SELECT MediaId FROM Media").size();
    if (jobs.size() == 1) {
      r.status = jobs[0][0];
      r.jobid = jobs[0][1];
    } else {
      r.log += "\ncatalog not readable";
    }
  }

  // Polls `done` every 20 ms for up to `seconds`; whether it came true.
  static bool wait_for(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
  }

  std::string bsr() const { return w_ + "/E2eJob.bsr"; }

  // Where the Director's catalog is: SQLite in the working directory unless
  // an address is given.
  struct CatalogAt {
    std::string name = "catalog", user = "wyvorn", address;
    int port = 0;
  };

  std::string dir_, w_;
  std::vector<std::pair<std::string, std::string>> files_;   // the tree data/
  std::vector<std::pair<std::string, std::string>> files2_;  // the tree data2/ of run_two_jobs_at_once
  std::string pool_extra_;  // extra lines of the Pool resource
  std::string fileset_options_;  // extra lines of the Options block of the FileSet Tree
  int max_jobs_ = 1;        // Maximum Concurrent Jobs of the Director and its Storage
  double job_seconds_ = 8;  // how long run_job waits for the Director to end
  // Extra lines of the Director, Client and Storage resources (a later
  // directive replaces an earlier one).
  std::string director_extra_, client_extra_, storage_extra_;
  // Extra lines of the Storage daemon's Storage and Director resources, set
  // before SetUp starts it.
  std::string sd_storage_extra_, sd_director_extra_;
  std::string sd_device_;  // the Storage daemon's Device resource "FileStorage"; empty: a file device
  // More resources of the Storage daemon (devices, autochangers).
  std::string sd_more_;
  // Extra lines of the Storage daemon's Device resource (then start_sd).
  std::string sd_device_extra_;
  // Extra overrides of the Schedule's Run line of run_two_jobs_at_once
  // (" SpoolData=yes").
  std::string run_extra_;
  // Options of the test File daemon that start_job starts.
  std::vector<std::string> fd_extra_;
  CatalogAt cat_;
  int dir_port_ = 0, sd_port_ = 0;
  pid_t sd_pid_ = -1, fd_pid_ = -1, fd2_pid_ = -1;
};

}  // namespace e2e
