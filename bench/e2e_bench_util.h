// Helpers of the benchmarks that run the real daemons: where the built
// programs are, trees of test files made, read, synced and removed.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_process.h"

namespace e2e_bench {

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The build tree: $WYVORN_BINARY_DIR, or the folder above this program's own.
inline std::string binary_dir() {
  if (const char* env = getenv("WYVORN_BINARY_DIR")) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string s = self;
  s = s.substr(0, s.rfind('/'));  // .../bench
  return s.substr(0, s.rfind('/'));
}

inline void remove_tree(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  (void)system(cmd.c_str());
}

// Regular files under `dir`, depth first; with `dirs`, the folders below it too.
inline void list_files(const std::string& dir, std::vector<std::string>& out, std::vector<std::string>* dirs = nullptr) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (dirs) dirs->push_back(p);
      list_files(p, out, dirs);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(p);
    }
  }
  closedir(d);
}

// Reads every file of the tree once, so both contenders start from a warm cache.
inline void warm_tree(const std::string& tree) {
  std::vector<std::string> files;
  list_files(tree, files);
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    int fd = open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
}

inline bool fsync_path(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// A tree of `count` files of `size` bytes each, in folders of `per_dir`;
// the bytes differ from file to file.
inline bool make_tree(const std::string& tree, int count, size_t size, int per_dir) {
  if (mkdir(tree.c_str(), 0700) != 0) return false;
  std::vector<char> data(size + 64);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)((i * 2654435761u) >> 13);
  std::string dir;
  for (int i = 0; i < count; i++) {
    if (i % per_dir == 0) {
      dir = tree + "/d" + std::to_string(i / per_dir);
      if (mkdir(dir.c_str(), 0700) != 0) return false;
    }
    std::string path = dir + "/file" + std::to_string(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const char* p = data.data() + (i % 64);
    size_t left = size;
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n <= 0) {
        close(fd);
        return false;
      }
      p += n;
      left -= (size_t)n;
    }
    close(fd);
  }
  return true;
}

// A catalog row handler: appends every field of every row to the
// std::vector<std::string> at `ctx`.
inline int rows_cb(void* ctx, int n, char** row) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  for (int i = 0; i < n; i++) out->push_back(row[i] ? row[i] : "");
  return 0;
}

// The Storage daemon and the test File daemon of one run, with the
// Director's port chosen; files in `w`, volumes in `vols`.
struct Daemons {
  std::string w, vols;
  int sd_port = 0, dir_port = 0, fd_port = 0;
  pid_t sd = -1, fd = -1;
};

// Starts wyvorn-sd and the test File daemon of the build tree in the fresh
// folder `run`; false with the reason in *err (stop_daemons still needed).
inline bool start_daemons(const std::string& run, Daemons* d, std::string* err) {
  const std::string bin = binary_dir();
  d->w = run + "/work";
  d->vols = run + "/volumes";
  mkdir(run.c_str(), 0700);
  mkdir(d->w.c_str(), 0700);
  mkdir(d->vols.c_str(), 0700);
  d->sd_port = e2e::free_port();
  d->dir_port = e2e::free_port();
  e2e::write_file(d->w + "/sd.conf",
                  e2e::storage_daemon_conf("bench-sd", d->sd_port, d->w, "bench-dir", "sd-bench-pw", d->vols));
  e2e::write_file(d->w + "/query.sql", "");
  d->sd = e2e::spawn({bin + "/stored/wyvorn-sd", "-f", "-c", d->w + "/sd.conf"}, d->w + "/sd.out");
  d->fd = e2e::spawn({bin + "/tests/test-fd", "--password", "fd-bench-pw", "--name", "bench-fd", "--port", "0",
                      "--port-file", d->w + "/fd.port"},
                     d->w + "/fd.out");
  for (int i = 0; i < 500 && (!d->fd_port || !e2e::port_accepts(d->sd_port)); i++) {
    if (!d->fd_port) d->fd_port = atoi(e2e::read_file(d->w + "/fd.port").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (d->fd_port && e2e::port_accepts(d->sd_port)) return true;
  *err = "the daemons of " + bin + " did not start (build wyvorn-sd, wyvorn-dir and test-fd): " +
         e2e::read_file(d->w + "/sd.out") + e2e::read_file(d->w + "/fd.out");
  return false;
}

inline void stop_daemons(Daemons* d) {
  e2e::stop_child(d->fd);
  e2e::stop_child(d->sd);
  d->fd = d->sd = -1;
}

// The Director's configuration for the daemons `d`: the Full backup job
// BenchJob of `tree` (with MD5 digests when `md5`), its client, storage,
// SQLite catalog and pool, and the resources in `more`.
inline std::string director_conf(const Daemons& d, const std::string& tree, bool md5, const std::string& more) {
  const std::string& w = d.w;
  return "Director {\n Name = bench-dir\n DirAddress = 127.0.0.1\n DirPort = " + std::to_string(d.dir_port) +
         "\n QueryFile = \"" + w + "/query.sql\"\n WorkingDirectory = \"" + w + "\"\n PidDirectory = \"" + w +
         "\"\n Maximum Concurrent Jobs = 1\n Password = \"dir-bench-pw\"\n Messages = Standard\n}\n"
         "Job {\n Name = BenchJob\n Type = Backup\n Level = Full\n Client = bench-fd\n FileSet = Tree\n"
         " Storage = File\n Messages = Standard\n Pool = Full\n Write Bootstrap = \"" + w + "/BenchJob.bsr\"\n}\n"
         "FileSet {\n Name = Tree\n Include {\n" + (md5 ? "  Options {\n   signature = MD5\n  }\n" : "") +
         "  File = \"" + tree + "\"\n }\n}\n"
         "Client {\n Name = bench-fd\n Address = 127.0.0.1\n FD Port = " + std::to_string(d.fd_port) +
         "\n Catalog = Cat\n Password = \"fd-bench-pw\"\n}\n"
         "Storage {\n Name = File\n Address = 127.0.0.1\n SD Port = " + std::to_string(d.sd_port) +
         "\n Password = \"sd-bench-pw\"\n Device = FileStorage\n Media Type = File\n}\n"
         "Catalog {\n Name = Cat\n dbname = \"catalog\"\n user = \"wyvorn\"\n password = \"\"\n}\n"
         "Messages {\n Name = Standard\n append = \"" + w + "/dir.log\" = all, !skipped\n}\n"
         "Pool {\n Name = Full\n Pool Type = Backup\n Label Format = \"Full-\"\n Storage = File\n}\n" + more;
}

}  // namespace e2e_bench
