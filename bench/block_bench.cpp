// Benchmark: records packed into blocks and written to a file device,
// against dd writing the same number of blocks of the same size to the same
// folder in the same run. Reports the median throughput ratio over the
// rounds, its spread, and CPU seconds per GB of both sides. dd's time is
// taken without its process start (a dd of no blocks, timed each round).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/record.h"
#include "stored/stored_conf.h"

namespace {

constexpr uint64_t kVolumeBytes = 256ull << 20;  // about this much per side and round
constexpr uint32_t kRecordBytes = 65536;         // a File daemon's data record
constexpr int kRounds = 21;

double cpu_seconds(const struct rusage& ru) {
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Result {
  double seconds = 0;
  double cpu = 0;
};

// dd from /dev/zero into a new file: `blocks` writes of `bs` bytes, no
// sync, as the volume file is written. Started without a shell; its wall
// time runs from the fork to its exit, its CPU is the child's own.
Result run_dd(const std::string& dir, uint32_t bs, uint64_t blocks) {
  std::string out = dir + "/dd.out";
  unlink(out.c_str());
  std::string of = "of=" + out, bsa = "bs=" + std::to_string(bs), count = "count=" + std::to_string(blocks);
  char* argv[] = {const_cast<char*>("dd"), const_cast<char*>("if=/dev/zero"), of.data(), bsa.data(),
                  count.data(), const_cast<char*>("status=none"), nullptr};
  double t0 = now_seconds();
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    execvp("dd", argv);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  Result r{now_seconds() - t0, cpu_seconds(ru)};
  struct stat st;
  if (stat(out.c_str(), &st) != 0 || (uint64_t)st.st_size != blocks * bs) r = {};
  unlink(out.c_str());
  return r;
}

// The Storage daemon's write path: records packed into blocks, each full
// block written through write_block_to_device, until `blocks` blocks are on
// the volume; the open and the close are timed as dd's are.
Result run_volume(DEVICE* dev, DCR* dcr, DEV_RECORD* rec, const std::string& dir, uint64_t blocks) {
  std::string vol = dir + "/BenchVol";
  unlink(vol.c_str());
  dev->close();
  struct rusage ru0, ru1;
  getrusage(RUSAGE_SELF, &ru0);
  double t0 = now_seconds();
  if (dev->open(dcr, CREATE_READ_WRITE) < 0) return {};
  dev->set_state(ST_APPEND);
  uint64_t done = 0;
  int32_t fi = 1;
  while (done < blocks) {
    rec->FileIndex = fi++;
    while (done < blocks && !write_record_to_block(dcr->block, rec)) {
      if (!write_block_to_device(dcr)) return {};
      done++;
    }
  }
  dev->close();
  Result r{now_seconds() - t0, 0};
  getrusage(RUSAGE_SELF, &ru1);
  r.cpu = cpu_seconds(ru1) - cpu_seconds(ru0);
  struct stat st;
  if (stat(vol.c_str(), &st) != 0 || (uint64_t)st.st_size != blocks * dcr->block->buf_len) r = {};
  unlink(vol.c_str());
  // What was left of the last record stays out of the next round.
  empty_block(dcr->block);
  rec->remainder = 0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_BlockWriteVsDd(benchmark::State& state) {
  const uint32_t bs = (uint32_t)state.range(0);
  const uint64_t blocks = kVolumeBytes / bs;
  char tmpl[] = "./block-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string dir = tmpl;
  static char name[] = "BenchStorage";
  static char media[] = "File";
  DEVRES res{};
  res.hdr.name = name;
  res.archive_device = const_cast<char*>(dir.c_str());
  res.media_type = media;
  res.device_type = DEV_TYPE_FILE;
  res.max_block_size = bs;
  DEVICE* dev = init_dev(nullptr, &res);
  DCR dcr;
  dcr.dev = dev;
  dcr.device = &res;
  dcr.block = new_block(dev);
  bstrncpy(dcr.VolumeName, "BenchVol", sizeof(dcr.VolumeName));
  DEV_RECORD* rec = new_record();
  rec->data = check_pool_memory_size(rec->data, kRecordBytes);
  for (uint32_t i = 0; i < kRecordBytes; i++) rec->data[i] = (char)(i * 131 + 7);
  rec->data_len = kRecordBytes;
  rec->Stream = STREAM_FILE_DATA;
  rec->VolSessionId = 1;
  rec->VolSessionTime = 2;

  std::vector<double> ratios;
  Result ours, dd;
  double dd_start = 0;
  int round = 0;
  for (auto _ : state) {
    // The order alternates so that neither side always follows the other.
    Result o, d;
    if (round++ % 2 == 0) {
      d = run_dd(dir, bs, blocks);
      o = run_volume(dev, &dcr, rec, dir, blocks);
    } else {
      o = run_volume(dev, &dcr, rec, dir, blocks);
      d = run_dd(dir, bs, blocks);
    }
    Result start = run_dd(dir, bs, 0);
    if (o.seconds <= 0 || d.seconds <= 0 || start.seconds <= 0) {
      state.SkipWithError("a write failed");
      break;
    }
    d.seconds = std::max(d.seconds - start.seconds, d.seconds / 2);
    d.cpu = std::max(d.cpu - start.cpu, 0.0);
    dd_start += start.seconds;
    ratios.push_back(d.seconds / o.seconds);
    ours.seconds += o.seconds;
    ours.cpu += o.cpu;
    dd.seconds += d.seconds;
    dd.cpu += d.cpu;
    state.SetIterationTime(o.seconds);
  }
  double gb = (double)blocks * bs * (double)ratios.size() / 1e9;
  if (!ratios.empty()) {
    state.counters["MB_per_s"] = gb * 1000 / ours.seconds;
    state.counters["dd_MB_per_s"] = gb * 1000 / dd.seconds;
    state.counters["ratio_vs_dd"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["cpu_s_per_GB"] = ours.cpu / gb;
    state.counters["dd_cpu_s_per_GB"] = dd.cpu / gb;
    state.counters["dd_start_ms"] = dd_start * 1000 / (double)ratios.size();
  }
  free_record(rec);
  free_block(dcr.block);
  dev->term();
  rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_BlockWriteVsDd)
    ->Arg(64512)
    ->Arg(262144)
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
