// Benchmark: a restore through the real Director, Storage daemon and test File daemon on loopback, against `tar -xf` of the same tree from the same disk in the same run.
//
// Set-up, not timed: a tree (four files of 256 MiB, or 100,000 of 1 KiB) is
// backed up once by a Full through the daemons (the Director runs as a
// daemon, driven by the test console), and archived once with `tar -cf`; the volume and the
// archive are read once, so both contenders read a warm page cache. Each
// iteration extracts the archive with `tar -xf` into a fresh folder, then
// restores the job through the test console ("restore jobid=N all done yes
// where=...") into another; both outputs are synced to disk inside the
// timed span. The restore's time counts from its "Start Restore Job"
// message to its report, plus the sync: before the message the Director
// only builds the selection and waits for its job queue's next pass, which
// director_wait_s reports; whole_run_ratio_vs_tar counts from the console's
// command. After each run the restored files are compared with the tree
// byte for byte. ratio_vs_tar is tar's time over the restore's (above 1:
// faster than tar). The daemons are taken from the build tree:
// $WYVORN_BINARY_DIR, or the folder above this program's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/e2e_bench_util.h"
#include "cats/cats.h"
#include "tests/e2e_process.h"

namespace {

using e2e::read_file;
using e2e_bench::now_seconds;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// Times of one console job, in seconds; -1 when it did not end.
struct Timing {
  double whole = -1;  // from the console's command
  double job = -1;    // from the job's start message
  double sync = 0;    // of which the sync of the output
  std::string jobid;  // from the console's "Job queued. JobId=N"
};

// CPU seconds process `pid` has used so far (user and system).
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state, then 10 numbers before utime and stime.
  if (sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Runs the test console with `command` against the Director of `d` and
// watches the Director's log until the job it queues has started (a new
// `start_mark` line) and ended (a new "Termination:" line), then syncs the
// files and folders below `sync` ("" for none). Up to `seconds`.
Timing console_job(const e2e_bench::Daemons& d, const std::string& command, const std::string& start_mark,
                   const std::string& sync, double seconds) {
  const std::string log = d.w + "/dir.log", out = d.w + "/console.out";
  const std::string before = read_file(log);
  const size_t starts = occurrences(before, start_mark), ends = occurrences(before, "Termination:");
  Timing t;
  const double t0 = now_seconds(), deadline = t0 + seconds;
  pid_t console = e2e::spawn({e2e_bench::binary_dir() + "/tests/console", "--port", std::to_string(d.dir_port),
                              "--password", "dir-bench-pw", command},
                             out);
  double started = 0;
  off_t seen = -1;
  for (;;) {
    struct stat sb;
    if (stat(log.c_str(), &sb) == 0 && sb.st_size != seen) {
      seen = sb.st_size;
      const std::string text = read_file(log);
      if (started == 0 && occurrences(text, start_mark) > starts) started = now_seconds();
      if (started != 0 && occurrences(text, "Termination:") > ends) break;
    }
    if (now_seconds() > deadline) {
      e2e::stop_child(console);
      return t;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(started ? 500 : 200));
  }
  const double ended = now_seconds();
  if (!sync.empty()) {
    std::vector<std::string> files, dirs;
    e2e_bench::list_files(sync, files, &dirs);
    for (const auto& f : files) e2e_bench::fsync_path(f);
    for (const auto& f : dirs) e2e_bench::fsync_path(f);
    e2e_bench::fsync_path(sync);
  }
  const double t1 = now_seconds();
  if (e2e::wait_child(console, 10) < 0) e2e::stop_child(console);
  const std::string text = read_file(out);
  const std::string mark = "Job queued. JobId=";
  const size_t at = text.rfind(mark);
  if (at != std::string::npos) t.jobid = text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
  t.whole = t1 - t0;
  t.job = t1 - started;
  t.sync = t1 - ended;
  return t;
}

// The JobStatus of job `jobid` in the catalog of `d` ("" when none).
std::string job_status(const e2e_bench::Daemons& d, const std::string& jobid) {
  std::vector<std::string> rows;
  if (jobid.empty()) return "";
  B_DB* db = db_init_database(nullptr, "catalog", "wyvorn", "", nullptr, 0, nullptr, 0, d.w.c_str());
  if (db && db_open_database(nullptr, db))
    db_sql_query(db, ("SELECT JobStatus FROM Job WHERE JobId=" + jobid).c_str(), e2e_bench::rows_cb, &rows);
  if (db) db_close_database(nullptr, db);
  return rows.size() == 1 ? rows[0] : "";
}

// Whether the file `b` holds the bytes of `a`.
bool same_file(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    ssize_t n = read(fa, x.data(), x.size());
    ssize_t m = n > 0 ? read(fb, y.data(), (size_t)n) : read(fb, y.data(), 1);
    if (n < 0 || m != n) same = false;
    else if (n == 0) break;
    else same = memcmp(x.data(), y.data(), (size_t)n) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// Whether every file of `tree` lies, the same, below `where`.
bool restored_whole(const std::string& tree, const std::string& where, std::string* err) {
  std::vector<std::string> files;
  e2e_bench::list_files(tree, files);
  for (const auto& f : files) {
    if (!same_file(f, where + f)) {
      *err = "the restored " + where + f + " differs from " + f;
      return false;
    }
  }
  return !files.empty();
}

// `tar -xf` of `archive` into the fresh folder `out`, synced: seconds, or -1.
double run_untar(const std::string& archive, const std::string& out) {
  if (mkdir(out.c_str(), 0700) != 0) return -1;
  const double t0 = now_seconds();
  if (system(("tar -xf '" + archive + "' -C '" + out + "'").c_str()) != 0) return -1;
  std::vector<std::string> files, dirs;
  e2e_bench::list_files(out, files, &dirs);
  for (const auto& f : files)
    if (!e2e_bench::fsync_path(f)) return -1;
  for (const auto& f : dirs) e2e_bench::fsync_path(f);
  e2e_bench::fsync_path(out);
  return now_seconds() - t0;
}

void bench_restore(benchmark::State& state, int count, size_t size, int per_dir, bool md5) {
  char tmpl[] = "/tmp/wyvorn-restore-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string top = tmpl, tree = top + "/tree", archive = top + "/tree.tar";
  std::string err;
  e2e_bench::Daemons d;
  pid_t dir = -1;
  std::string backup;
  if (!e2e_bench::make_tree(tree, count, size, per_dir) ||
      system(("tar -cf '" + archive + "' -C '" + top + "' tree").c_str()) != 0) {
    err = "cannot make the tree and its archive";
  } else if (e2e_bench::start_daemons(top + "/run", &d, &err)) {
    e2e::write_file(d.w + "/dir.conf",
                    e2e_bench::director_conf(d, tree, md5,
                                             "Job {\n Name = BenchRestore\n Type = Restore\n Client = bench-fd\n"
                                             " FileSet = Tree\n Storage = File\n Messages = Standard\n Pool = Full\n}\n"));
    dir = e2e::spawn({e2e_bench::binary_dir() + "/dird/wyvorn-dir", "-f", "-c", d.w + "/dir.conf"}, d.w + "/dir.out");
    for (int i = 0; i < 500 && !e2e::port_accepts(d.dir_port); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Timing b = console_job(d, "run job=BenchJob yes", "Start Backup JobId", "", 600);
    backup = b.jobid;
    if (b.job < 0 || job_status(d, backup) != "T")
      err = "the backup did not end OK:\n" + read_file(d.w + "/dir.log") + read_file(d.w + "/dir.out");
  }
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
  } else {
    e2e_bench::warm_tree(d.vols);
    e2e_bench::warm_tree(top);  // the archive (and the tree, for the comparison)
  }
  double ours = 0, whole = 0, tar = 0, sync = 0, sd_cpu = 0, fd_cpu = 0;
  int n = 0;
  for (auto _ : state) {
    if (!err.empty()) break;
    const std::string untarred = top + "/untar" + std::to_string(n), where = top + "/restored" + std::to_string(n);
    const double t = run_untar(archive, untarred);
    e2e_bench::remove_tree(untarred);
    const double sd0 = cpu_seconds(d.sd), fd0 = cpu_seconds(d.fd);
    Timing r = console_job(d, "restore jobid=" + backup + " all done yes where=" + where, "Start Restore Job", where,
                           600);
    sd_cpu += cpu_seconds(d.sd) - sd0;
    fd_cpu += cpu_seconds(d.fd) - fd0;
    if (t <= 0) err = "tar -xf failed";
    else if (r.job < 0 || job_status(d, r.jobid) != "T")
      err = "the restore did not end OK:\n" + read_file(d.w + "/dir.log");
    else if (!restored_whole(tree, where, &err) && err.empty()) err = "nothing was restored";
    e2e_bench::remove_tree(where);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    tar += t;
    ours += r.job;
    whole += r.whole;
    sync += r.sync;
    n++;
    state.SetIterationTime(r.job);
  }
  if (n > 0) {
    const double mb = (double)count * (double)size * n / 1e6;
    state.counters["MB_per_s"] = mb / ours;
    state.counters["tar_MB_per_s"] = mb / tar;
    state.counters["ratio_vs_tar"] = tar / ours;
    state.counters["whole_run_ratio_vs_tar"] = tar / whole;
    state.counters["director_wait_s"] = (whole - ours) / n;
    // Where the restore's time goes: the final sync, the CPU of each daemon.
    state.counters["sync_s"] = sync / n;
    state.counters["sd_cpu_s"] = sd_cpu / n;
    state.counters["fd_cpu_s"] = fd_cpu / n;
  }
  e2e::stop_child(dir);
  e2e_bench::stop_daemons(&d);
  e2e_bench::remove_tree(top);
}

// Four files of 256 MiB: the data path. tar checks no digest; the second
// variant restores a backup with MD5 digests, which the File daemon checks.
void BM_E2eRestoreLargeFilesVsTar(benchmark::State& state) { bench_restore(state, 4, 256u << 20, 4, false); }
void BM_E2eRestoreLargeFilesMd5VsTar(benchmark::State& state) { bench_restore(state, 4, 256u << 20, 4, true); }
// 100,000 files of 1 KiB in folders of 1,000: the cost per file.
void BM_E2eRestoreSmallFilesVsTar(benchmark::State& state) { bench_restore(state, 100000, 1024, 1000, false); }

}  // namespace

BENCHMARK(BM_E2eRestoreLargeFilesVsTar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2eRestoreLargeFilesMd5VsTar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E2eRestoreSmallFilesVsTar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
