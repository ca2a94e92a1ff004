// Benchmark: a Full backup through the real Director, Storage daemon and test File daemon on loopback, against tar of the same tree to the same disk in the same run.
//
// Each run starts wyvorn-sd and the test File daemon with generated
// configurations in a fresh folder under /tmp, then runs `wyvorn-dir -f -s
// -r <job>` until it ends, and checks that the Job row ended 'T' with every
// file in the catalog. The rates count from the job's "Start Backup" message:
// before it the Director only waits (its job queue looks at a newly admitted
// job again after 2 s, and job names are one a second), which
// director_wait_s reports; whole_run_ratio_vs_tar counts from the Director's
// start. The baseline is `tar -cf` of the same tree into the same folder. Both runs read a warm page cache (the tree is
// read once first) and both outputs are synced to disk inside the timed span.
// The daemons are taken from the build tree: $WYVORN_BINARY_DIR, or the
// folder above this program's own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_bench_util.h"
#include "cats/cats.h"
#include "tests/e2e_process.h"

namespace {

using e2e_bench::binary_dir;
using e2e_bench::fsync_path;
using e2e_bench::make_tree;
using e2e_bench::now_seconds;
using e2e_bench::remove_tree;
using e2e_bench::warm_tree;
using e2e::free_port;
using e2e::port_accepts;
using e2e::read_file;
using e2e::spawn;
using e2e::stop_child;
using e2e::write_file;

// Syncs every regular file directly in `dir`.
bool fsync_folder_files(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = readdir(d)) {
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(p);
  }
  closedir(d);
  for (const auto& f : files)
    if (!fsync_path(f)) return false;
  return fsync_path(dir);
}

// Times of one backup, in seconds; -1 when it failed.
struct Timing {
  double whole = -1;  // from the Director's start
  double job = -1;    // from the job's "Start Backup" message
};

// Waits up to `seconds` for the Director to end, watching its job log for
// the line that starts the job; its exit status (-1 when it did not end) and
// when the job started (`*started`, 0 when never seen).
int wait_director(pid_t pid, const std::string& log, double seconds, double* started) {
  double end = now_seconds() + seconds;
  *started = 0;
  off_t seen = 0;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    struct stat sb;
    if (*started == 0 && stat(log.c_str(), &sb) == 0 && sb.st_size != seen) {
      seen = sb.st_size;
      if (read_file(log).find("Start Backup JobId") != std::string::npos) *started = now_seconds();
    }
    if (now_seconds() > end) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(*started ? 500 : 200));
  }
}

// One end-to-end Full backup of `tree` (with MD5 digests when `md5`) in the
// fresh folder `run`: the times until the Director ended and the volume and
// catalog were synced. Fails, with the reason in `err`, unless the job ended
// 'T' with `expect_files` File rows and at least one JobMedia row.
Timing run_backup(const std::string& run, const std::string& tree, bool md5, long expect_files, std::string& err) {
  const std::string bin = binary_dir();
  e2e_bench::Daemons d;
  Timing time;
  if (e2e_bench::start_daemons(run, &d, &err)) {
    const std::string& w = d.w;
    write_file(w + "/dir.conf", e2e_bench::director_conf(d, tree, md5, ""));
    double t0 = now_seconds();
    pid_t dir = spawn({bin + "/dird/wyvorn-dir", "-f", "-s", "-r", "BenchJob", "-c", w + "/dir.conf"}, w + "/dir.out");
    double started = 0;
    int rc = wait_director(dir, w + "/dir.log", 600, &started);
    bool synced = fsync_folder_files(d.vols) && fsync_folder_files(w);
    double t1 = now_seconds();
    if (rc < 0) stop_child(dir);
    std::vector<std::string> job, files, media;
    B_DB* db = db_init_database(nullptr, "catalog", "wyvorn", "", nullptr, 0, nullptr, 0, w.c_str());
    if (db && db_open_database(nullptr, db)) {
      db_sql_query(db, "SELECT JobStatus, JobFiles FROM Job WHERE Name='BenchJob'", e2e_bench::rows_cb, &job);
      db_sql_query(db, "SELECT count(*) FROM File", e2e_bench::rows_cb, &files);
      db_sql_query(db, "SELECT count(*) FROM JobMedia", e2e_bench::rows_cb, &media);
    }
    if (db) db_close_database(nullptr, db);
    if (rc != 0 || !synced || started == 0 || job.size() != 2 || job[0] != "T" || files.size() != 1 ||
        atol(files[0].c_str()) != expect_files || media.size() != 1 || atol(media[0].c_str()) < 1) {
      err = "the backup did not end as it should: exit " + std::to_string(rc) + ", Job " +
            (job.size() == 2 ? job[0] + " with " + job[1] + " files" : std::string("row missing")) + ", " +
            (files.empty() ? "?" : files[0]) + " File rows (wanted " + std::to_string(expect_files) + ")\n" +
            read_file(w + "/dir.log") + read_file(w + "/dir.out");
    } else {
      time.whole = t1 - t0;
      time.job = t1 - started;
    }
  }
  e2e_bench::stop_daemons(&d);
  return time;
}

// `tar -cf` of the tree into `out`, synced: seconds, or -1.
double run_tar(const std::string& tree, const std::string& out) {
  std::string parent = tree.substr(0, tree.rfind('/'));
  std::string name = tree.substr(tree.rfind('/') + 1);
  std::string cmd = "tar -cf '" + out + "' -C '" + parent + "' '" + name + "'";
  double t0 = now_seconds();
  if (system(cmd.c_str()) != 0 || !fsync_path(out)) return -1;
  double s = now_seconds() - t0;
  unlink(out.c_str());
  return s;
}

// Runs tar and the backup in turn per iteration over a tree of `count`
// files of `size` bytes, and reports both rates and their ratio.
void bench_tree(benchmark::State& state, int count, size_t size, int per_dir, bool md5) {
  char tmpl[] = "/tmp/wyvorn-e2e-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string top = tmpl;
  std::string tree = top + "/tree";
  if (!make_tree(tree, count, size, per_dir)) {
    state.SkipWithError("cannot make the tree");
    remove_tree(top);
    return;
  }
  // The File daemon sends every file and every folder, the top one too.
  long entries = count + (count + per_dir - 1) / per_dir + 1;
  warm_tree(tree);
  double ours = 0, whole = 0, tar = 0;
  int n = 0;
  for (auto _ : state) {
    std::string run = top + "/run" + std::to_string(n);
    double t = run_tar(tree, top + "/out.tar");
    std::string err;
    Timing o = run_backup(run, tree, md5, entries, err);
    remove_tree(run);
    if (t <= 0 || o.job <= 0) {
      state.SkipWithError(t <= 0 ? "tar failed" : err.c_str());
      break;
    }
    tar += t;
    ours += o.job;
    whole += o.whole;
    n++;
    state.SetIterationTime(o.job);
  }
  if (n > 0) {
    double mb = (double)count * (double)size * n / 1e6;
    state.counters["MB_per_s"] = mb / ours;
    state.counters["tar_MB_per_s"] = mb / tar;
    state.counters["files_per_s"] = (double)entries * n / ours;
    state.counters["tar_files_per_s"] = (double)entries * n / tar;
    state.counters["ratio_vs_tar"] = tar / ours;
    state.counters["whole_run_ratio_vs_tar"] = tar / whole;
    state.counters["director_wait_s"] = (whole - ours) / n;
  }
  remove_tree(top);
}

// Four files of 256 MB: the data path. tar computes no digest; the second
// variant shows what the File daemon's MD5 adds.
void BM_E2eBackupLargeFilesVsTar(benchmark::State& state) { bench_tree(state, 4, 256u << 20, 4, false); }
void BM_E2eBackupLargeFilesMd5VsTar(benchmark::State& state) { bench_tree(state, 4, 256u << 20, 4, true); }

// 100,000 files of 1 KiB in folders of 1,000, with MD5 digests: the catalog path.
void BM_E2eBackupSmallFilesVsTar(benchmark::State& state) { bench_tree(state, 100000, 1024, 1000, true); }

}  // namespace

BENCHMARK(BM_E2eBackupLargeFilesVsTar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2eBackupLargeFilesMd5VsTar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2eBackupSmallFilesVsTar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
