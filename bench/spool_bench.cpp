// Benchmark of despooling: copying a job's data spool file to a file volume
// and emptying the spool (despool_data) against, in the same run, a plain sequential read() of the
// spool file and a plain write() of as many bytes to a file beside the
// volume, in blocks of the device's size. The copy does both, so its target
// is the slower of the two: the reported ratio is that one's time over the
// copy's time (median over the rounds; both files are in the page cache).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/jcr.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "stored/spool.h"
#include "stored/stored_conf.h"

namespace {

constexpr uint64_t kSpoolBytes = 128ull << 20;
constexpr uint32_t kRecordBytes = 65536;
constexpr uint32_t kBlockBytes = 262144;
constexpr int kRounds = 9;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Plain read() of the whole file in blocks of the device's size.
double plain_read(const std::string& path, std::vector<char>& buf) {
  double t0 = now_seconds();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  uint64_t total = 0;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += (uint64_t)n;
  close(fd);
  return total ? now_seconds() - t0 : 0;
}

// Plain write() of `bytes` to a new file in blocks of the device's size.
double plain_write(const std::string& path, std::vector<char>& buf, uint64_t bytes) {
  double t0 = now_seconds();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (fd < 0) return 0;
  uint64_t total = 0;
  while (total < bytes) {
    ssize_t n = write(fd, buf.data(), (size_t)std::min<uint64_t>(buf.size(), bytes - total));
    if (n <= 0) break;
    total += (uint64_t)n;
  }
  close(fd);
  unlink(path.c_str());
  return total == bytes ? now_seconds() - t0 : 0;
}

// Fills the spool with one session of 64 KB data records; false on failure.
bool fill_spool(DCR* dcr, DEV_RECORD* rec) {
  while (dcr->job_spool_size < kSpoolBytes) {
    rec->FileIndex++;
    while (!write_record_to_block(dcr->block, rec)) {
      if (!write_block_to_device(dcr)) return false;
    }
  }
  return true;
}

void BM_DespoolVsPlainReadAndWrite(benchmark::State& state) {
  char tmpl[] = "./spool-bench-XXXXXX";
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
  res.max_block_size = kBlockBytes;
  res.spool_directory = const_cast<char*>(dir.c_str());
  DEVICE* dev = init_dev(nullptr, &res);
  STORED_JCR* jcr = new_jcr<STORED_JCR>(nullptr);
  jcr->JobId = 1;
  bstrncpy(jcr->Job, "Bench.2026-12-27_00.00.00_01", sizeof(jcr->Job));
  jcr->spool_data = true;
  jcr->VolSessionId = 1;
  jcr->VolSessionTime = 2;
  DCR dcr;
  dcr.jcr = jcr;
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
  const std::string volume = dir + "/BenchVol";
  const std::string spool = dir + "/" + my_name + ".data.1." + jcr->Job + "." + name + ".spool";
  const std::string plain = dir + "/plain-write";
  bool ready = dev->open(&dcr, CREATE_READ_WRITE) >= 0 && begin_data_spool(&dcr);
  dev->set_state(ST_APPEND);
  std::vector<char> buf(kBlockBytes, 'x');

  std::vector<double> ratios;
  double ours_total = 0, read_total = 0, write_total = 0;
  uint64_t bytes_total = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round copies a fresh spool to the start of an empty volume.
    bool ok = ready && ftruncate(dev->fd, 0) == 0 && lseek(dev->fd, 0, SEEK_SET) == 0;
    dev->file_addr = 0;
    ok = ok && fill_spool(&dcr, rec);
    const uint64_t bytes = file_size(spool);
    state.ResumeTiming();
    double ours = 0, rd = 0, wr = 0;
    // The copy empties the spool: the plain read and write (in turns) go
    // first, each round.
    if (ok && round % 2 == 0) rd = plain_read(spool, buf);
    if (ok) wr = plain_write(plain, buf, bytes);
    if (ok && round % 2 == 1) rd = plain_read(spool, buf);
    if (ok) {
      double t0 = now_seconds();
      bool copied = despool_data(&dcr, false);
      ours = copied && file_size(volume) >= bytes - bytes / 100 ? now_seconds() - t0 : 0;
    }
    round++;
    if (ours <= 0 || rd <= 0 || wr <= 0) {
      state.SkipWithError("a copy, read or write failed");
      break;
    }
    ratios.push_back(std::max(rd, wr) / ours);
    ours_total += ours;
    read_total += rd;
    write_total += wr;
    bytes_total += bytes;
    state.SetIterationTime(ours);
  }
  if (!ratios.empty()) {
    double mb = (double)bytes_total / 1e6;
    state.counters["MB_per_s"] = mb / ours_total;
    state.counters["read_MB_per_s"] = mb / read_total;
    state.counters["write_MB_per_s"] = mb / write_total;
    state.counters["ratio_vs_slower"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
  discard_data_spool(&dcr);
  dev->close();
  unlink(volume.c_str());
  free_record(rec);
  free_block(dcr.block);
  dcr.block = nullptr;
  dev->term();
  b_free_jcr(jcr);
  rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_DespoolVsPlainReadAndWrite)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
