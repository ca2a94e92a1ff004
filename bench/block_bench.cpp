// Benchmark: records packed into blocks and written to a file device,
// against dd writing the same bytes with the same block size to the same
// folder in the same run. Reports the throughput ratio and CPU per GB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/record.h"
#include "stored/stored_conf.h"

namespace {

constexpr uint64_t kVolumeBytes = 256ull << 20;  // written per run by each side
constexpr uint32_t kRecordBytes = 65536;         // a File daemon's data record

double cpu_seconds(int who) {
  struct rusage ru;
  getrusage(who, &ru);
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

// dd from /dev/zero: the same block size, the same number of bytes.
Result run_dd(const std::string& dir, uint32_t bs) {
  std::string out = dir + "/dd.out";
  std::string cmd = "dd if=/dev/zero of=" + out + " bs=" + std::to_string(bs) +
                    " count=" + std::to_string(kVolumeBytes / bs) + " 2>/dev/null";
  double c0 = cpu_seconds(RUSAGE_CHILDREN), t0 = now_seconds();
  if (system(cmd.c_str()) != 0) return {};
  Result r{now_seconds() - t0, cpu_seconds(RUSAGE_CHILDREN) - c0};
  unlink(out.c_str());
  return r;
}

Result run_volume(DEVICE* dev, DCR* dcr, DEV_RECORD* rec, const std::string& dir) {
  std::string vol = dir + "/BenchVol";
  unlink(vol.c_str());
  dev->close();
  if (dev->open(dcr, CREATE_READ_WRITE) < 0) return {};
  dev->set_state(ST_APPEND);
  double c0 = cpu_seconds(RUSAGE_SELF), t0 = now_seconds();
  uint64_t written = 0;
  int32_t fi = 1;
  while (written < kVolumeBytes) {
    rec->FileIndex = fi++;
    while (!write_record_to_block(dcr->block, rec)) {
      if (!write_block_to_dev(dcr)) return {};
    }
    written += rec->data_len + WRITE_RECHDR_LENGTH;
  }
  if (!write_block_to_dev(dcr)) return {};
  Result r{now_seconds() - t0, cpu_seconds(RUSAGE_SELF) - c0};
  dev->close();
  unlink(vol.c_str());
  return r;
}

void BM_BlockWriteVsDd(benchmark::State& state) {
  const uint32_t bs = (uint32_t)state.range(0);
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

  Result ours, dd;
  for (auto _ : state) {
    // Alternate the two in each round so both see the same machine state.
    Result d = run_dd(dir, bs);
    Result o = run_volume(dev, &dcr, rec, dir);
    if (o.seconds <= 0 || d.seconds <= 0) {
      state.SkipWithError("a write failed");
      break;
    }
    ours.seconds += o.seconds;
    ours.cpu += o.cpu;
    dd.seconds += d.seconds;
    dd.cpu += d.cpu;
    state.SetIterationTime(o.seconds);
  }
  double gb = (double)kVolumeBytes * (double)state.iterations() / 1e9;
  if (ours.seconds > 0 && dd.seconds > 0) {
    state.counters["MB_per_s"] = gb * 1000 / ours.seconds;
    state.counters["dd_MB_per_s"] = gb * 1000 / dd.seconds;
    state.counters["ratio_vs_dd"] = dd.seconds / ours.seconds;
    state.counters["cpu_s_per_GB"] = ours.cpu / gb;
    state.counters["dd_cpu_s_per_GB"] = dd.cpu / gb;
  }
  free_record(rec);
  free_block(dcr.block);
  dev->term();
  rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_BlockWriteVsDd)->Arg(64512)->Arg(262144)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
