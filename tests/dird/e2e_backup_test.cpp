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

class E2eBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wyvorn-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"/work", "/volumes", "/data", "/data/sub dir", "/data/sub dir/deep", "/data/sub dir/deep/er"})
      mkdir((dir_ + d).c_str(), 0700);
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

  std::string dir_;
  pid_t sd_pid_ = -1, fd_pid_ = -1;
};

TEST_F(E2eBackup, FullBackupOfATreeEndsWithEveryFileInTheCatalogAndABootstrap) {
  // The tree: an empty file, a file of many blocks, names with blanks, deep paths.
  std::string big;
  for (int i = 0; big.size() < 700000; i++) big += "line " + std::to_string(i) + " of the big file\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"big.bin", big},
      {"name with blanks.txt", "blanks\n"},
      {"sub dir/deep/er/leaf", "deep leaf\n"},
  };
  for (auto& [name, data] : files) write_file(dir_ + "/data/" + name, data);

  const int dir_port = free_port(), sd_port = free_port();
  const std::string w = dir_ + "/work";
  write_file(w + "/sd.conf",
             "Storage {\n Name = e2e-sd\n SDAddress = 127.0.0.1\n SDPort = " + std::to_string(sd_port) +
                 "\n WorkingDirectory = \"" + w + "\"\n Pid Directory = \"" + w +
                 "\"\n Maximum Concurrent Jobs = 5\n}\n"
                 "Director {\n Name = e2e-dir\n Password = \"sd-pw-71\"\n}\n"
                 "Device {\n Name = FileStorage\n Media Type = File\n Device Type = File\n Archive Device = \"" +
                 dir_ + "/volumes\"\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n"
                        " RemovableMedia = no\n AlwaysOpen = no\n}\n"
                        "Messages {\n Name = Standard\n director = e2e-dir = all\n}\n");
  sd_pid_ = spawn({kBin + "/stored/wyvorn-sd", "-f", "-c", w + "/sd.conf"}, w + "/sd.out");
  fd_pid_ = spawn({kBin + "/tests/test-fd", "--password", "fd-pw-33", "--name", "e2e-fd", "--port", "0",
                   "--port-file", w + "/fd.port", "--log", w + "/fd.log"},
                  w + "/fd.out");
  int fd_port = 0;
  for (int i = 0; i < 250 && (fd_port == 0 || !port_accepts(sd_port)); i++) {
    fd_port = atoi(read_file(w + "/fd.port").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(fd_port, 0) << read_file(w + "/fd.out");
  ASSERT_TRUE(port_accepts(sd_port)) << read_file(w + "/sd.out");

  const std::string bsr = w + "/E2eJob.bsr";
  write_file(w + "/dir.conf",
             "Director {\n Name = e2e-dir\n DirAddress = 127.0.0.1\n DirPort = " + std::to_string(dir_port) +
                 "\n QueryFile = \"" + w + "/query.sql\"\n WorkingDirectory = \"" + w + "\"\n PidDirectory = \"" +
                 w + "\"\n Maximum Concurrent Jobs = 1\n Password = \"dir-pw-5\"\n Messages = Standard\n}\n"
                 "Job {\n Name = E2eJob\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Tree\n"
                 " Storage = File\n Messages = Standard\n Pool = Full\n Write Bootstrap = \"" + bsr + "\"\n}\n"
                 "FileSet {\n Name = Tree\n Include {\n  Options {\n   signature = MD5\n  }\n  File = \"" +
                 dir_ + "/data\"\n }\n}\n"
                 "Client {\n Name = e2e-fd\n Address = 127.0.0.1\n FD Port = " + std::to_string(fd_port) +
                 "\n Catalog = Cat\n Password = \"fd-pw-33\"\n}\n"
                 "Storage {\n Name = File\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port) +
                 "\n Password = \"sd-pw-71\"\n Device = FileStorage\n Media Type = File\n}\n"
                 "Catalog {\n Name = Cat\n dbname = \"catalog\"\n user = \"wyvorn\"\n password = \"\"\n}\n"
                 "Messages {\n Name = Standard\n append = \"" + w + "/dir.log\" = all, !skipped\n}\n"
                 "Pool {\n Name = Full\n Pool Type = Backup\n Label Format = \"Full-\"\n Storage = File\n}\n");
  write_file(w + "/query.sql", "");
  pid_t dir_pid = spawn({kBin + "/dird/wyvorn-dir", "-f", "-s", "-r", "E2eJob", "-c", w + "/dir.conf"}, w + "/dir.out");
  int rc = wait_child(dir_pid, 8);
  if (rc < 0) stop_child(dir_pid);
  const std::string log = read_file(w + "/dir.log") + read_file(w + "/dir.out");
  ASSERT_GE(rc, 0) << "the Director did not end\n" << log;

  B_DB* db = db_init_database(nullptr, "catalog", "wyvorn", "", nullptr, 0, nullptr, 0, w.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db_open_database(nullptr, db)) << db_strerror(db);
  std::vector<std::vector<std::string>> jobs, names, media;
  ASSERT_TRUE(db_sql_query(db, "SELECT JobStatus, JobFiles FROM Job WHERE Name='E2eJob'", rows_cb, &jobs));
  ASSERT_TRUE(db_sql_query(db,
                           "SELECT Path.Path || Filename.Name, File.Digest FROM File JOIN Path ON "
                           "File.PathId=Path.PathId JOIN Filename ON File.FilenameId=Filename.FilenameId",
                           rows_cb, &names));
  ASSERT_TRUE(db_sql_query(db, "SELECT JobId FROM JobMedia", rows_cb, &media));
  db_close_database(nullptr, db);

  ASSERT_EQ(jobs.size(), 1u) << log;
  EXPECT_EQ(jobs[0][0], "T") << log << read_file(w + "/sd.out") << read_file(w + "/fd.log");
  std::set<std::string> in_catalog;
  for (auto& r : names) in_catalog.insert(r[0]);
  for (auto& [name, data] : files) {
    const std::string full = dir_ + "/data/" + name;
    EXPECT_TRUE(in_catalog.count(full)) << full << " missing from the File table\n" << log;
  }
  for (auto& r : names) {
    if (r[0] == dir_ + "/data/big.bin") {
      EXPECT_FALSE(r[1].empty()) << "no digest for the big file";
    }
  }
  EXPECT_FALSE(media.empty()) << "no JobMedia row";
  EXPECT_NE(log.find("Termination:            Backup OK\n"), std::string::npos) << log;
  EXPECT_NE(read_file(bsr).find("Volume=\"Full-"), std::string::npos) << read_file(bsr) << log;
}

}  // namespace
