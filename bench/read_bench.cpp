// Benchmarks of the read road.
// - The record reading loop over a file volume against a plain sequential
//   read() of the same volume file in the same run (the file is in the page
//   cache for both). Reports the median throughput ratio over the rounds,
//   and beside it the same ratio for a read() that only checksums each
//   block: the least work any reader must do, since no block may be passed
//   on unchecked. The record loop cannot do better than that figure.
// - Bootstrap matching of every record of a job against a bootstrap of
//   100,000 FileIndex ranges.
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

#include "lib/crc32.h"
#include "lib/jcr.h"
#include "stored/block.h"
#include "stored/bsr.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/label.h"
#include "stored/match_bsr.h"
#include "stored/read_record.h"
#include "stored/record.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"

namespace {

constexpr uint64_t kVolumeBytes = 256ull << 20;
constexpr uint32_t kRecordBytes = 65536;
constexpr uint32_t kBlockBytes = 262144;
constexpr int kRounds = 15;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t bytes_seen = 0;

bool count_record(DCR*, DEV_RECORD* rec) {
  if (rec->FileIndex > 0) bytes_seen += rec->data_len;
  return true;
}

bool no_next_volume(DCR*) { return false; }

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

// read() of the whole file in blocks of the device's size, each block's
// checksum computed as a reader checks it (all but the first 4 bytes).
double read_and_checksum(const std::string& path, std::vector<char>& buf) {
  double t0 = now_seconds();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  uint64_t total = 0;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 4;) {
    uint32_t crc = bcrc32(buf.data() + 4, (size_t)n - 4);
    benchmark::DoNotOptimize(crc);
    total += (uint64_t)n;
  }
  close(fd);
  return total ? now_seconds() - t0 : 0;
}

// One round of `measured` against a plain read, in alternating order so
// that neither side always finds the caches the other left.
template <typename Measured>
bool timed_pair(int round, const std::string& path, std::vector<char>& buf, Measured measured,
                double* plain, double* ours) {
  for (int side = 0; side < 2; side++) {
    if ((side == 0) == (round % 2 == 0)) {
      *plain = plain_read(path, buf);
    } else {
      *ours = measured();
    }
  }
  return *plain > 0 && *ours > 0;
}

void BM_ReadRecordsVsPlainRead(benchmark::State& state) {
  char tmpl[] = "./read-bench-XXXXXX";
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
  DEVICE* dev = init_dev(nullptr, &res);
  STORED_JCR* jcr = new_jcr<STORED_JCR>(nullptr);
  DCR dcr;
  dcr.jcr = jcr;
  dcr.dev = dev;
  dcr.device = &res;
  dcr.block = new_block(dev);
  bstrncpy(dcr.VolumeName, "BenchVol", sizeof(dcr.VolumeName));

  // One backup session of 64 KB data records filling the volume.
  DEV_RECORD* rec = new_record();
  rec->data = check_pool_memory_size(rec->data, kRecordBytes);
  for (uint32_t i = 0; i < kRecordBytes; i++) rec->data[i] = (char)(i * 131 + 7);
  rec->data_len = kRecordBytes;
  rec->Stream = STREAM_FILE_DATA;
  rec->VolSessionId = 1;
  rec->VolSessionTime = 2;
  bool written = dev->open(&dcr, CREATE_READ_WRITE) >= 0;
  dev->set_state(ST_APPEND);
  for (uint64_t done = 0; written && done < kVolumeBytes / kBlockBytes;) {
    rec->FileIndex++;
    while (written && !write_record_to_block(dcr.block, rec)) {
      written = write_block_to_device(&dcr);
      done++;
    }
  }
  dev->close();
  empty_block(dcr.block);
  const std::string path = dir + "/BenchVol";
  std::vector<char> buf(kBlockBytes);
  if (!written || plain_read(path, buf) <= 0) {
    state.SkipWithError("the volume could not be written");
  }

  auto read_loop = [&]() {
    bytes_seen = 0;
    double t0 = now_seconds();
    bool ok = dev->open(&dcr, OPEN_READ_ONLY) >= 0 && read_records(&dcr, count_record, no_next_volume);
    dev->close();
    double took = ok && bytes_seen > kVolumeBytes / 2 ? now_seconds() - t0 : 0;
    empty_block(dcr.block);
    return took;
  };
  auto checksum_only = [&]() { return read_and_checksum(path, buf); };

  std::vector<double> ratios, checksum_ratios;
  double ours_total = 0, plain_total = 0;
  int round = 0;
  for (auto _ : state) {
    double ours = 0, plain = 0, checked_plain = 0, checked = 0;
    bool ok = timed_pair(round, path, buf, read_loop, &plain, &ours) &&
              timed_pair(round, path, buf, checksum_only, &checked_plain, &checked);
    round++;
    if (!ok) {
      state.SkipWithError("a read failed");
      break;
    }
    ratios.push_back(plain / ours);
    checksum_ratios.push_back(checked_plain / checked);
    ours_total += ours;
    plain_total += plain;
    state.SetIterationTime(ours);
  }
  if (!ratios.empty()) {
    double mb = (double)kVolumeBytes * (double)ratios.size() / 1e6;
    state.counters["MB_per_s"] = mb / ours_total;
    state.counters["plain_MB_per_s"] = mb / plain_total;
    state.counters["ratio_vs_plain"] = median(ratios);
    state.counters["checksum_only_ratio"] = median(checksum_ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
  unlink(path.c_str());
  free_record(rec);
  free_block(dcr.block);
  dcr.block = nullptr;
  dev->term();
  b_free_jcr(jcr);
  rmdir(dir.c_str());
}

// The baseline of the match: the same ranges as a plain array, scanned from
// the first range not yet passed for each record; how many records it wants.
int64_t plain_range_scan(const std::vector<std::pair<int32_t, int32_t>>& ranges) {
  int64_t wanted = 0;
  size_t at = 0;
  for (int32_t file = 1; file <= 200000; file++) {
    for (int stream = 0; stream < 3; stream++) {
      while (at < ranges.size() && ranges[at].second < file) at++;
      wanted += at < ranges.size() && ranges[at].first <= file;
      benchmark::DoNotOptimize(stream);
    }
  }
  return wanted;
}

// A job of 200,000 files of which every other one is wanted: the bootstrap
// holds 100,000 single-file ranges. Each file's attribute, data and digest
// records are matched in volume order; the baseline, timed in the same
// run, scans the same ranges as a plain array (ratio_vs_plain_scan: its
// time over the match's, above 1 = the match is faster).
void BM_MatchBsr100kRanges(benchmark::State& state) {
  char path[] = "./match-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  std::string text = "Volume=BenchVol\nVolSessionId=1\nVolSessionTime=2\nFileIndex=";
  for (int i = 0; i < 100000; i++) text += (i ? "," : "") + std::to_string(2 * i + 1);
  text += "\n";
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  BSR* bsr = ok ? parse_bsr(nullptr, path) : nullptr;
  unlink(path);
  if (!bsr) {
    state.SkipWithError("the bootstrap did not parse");
    return;
  }
  Volume_Label vol{};
  bstrncpy(vol.VolumeName, "BenchVol", sizeof(vol.VolumeName));
  Session_Label sess{};
  DEV_RECORD* rec = new_record();
  rec->VolSessionId = 1;
  rec->VolSessionTime = 2;
  std::vector<std::pair<int32_t, int32_t>> ranges;
  for (BSR_FINDEX* fi = bsr->fileindex; fi; fi = fi->next) ranges.emplace_back(fi->first, fi->last);
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, plain{};
  int64_t records = 0, wanted = 0, plain_wanted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p0 = clock::now();
    plain_wanted += plain_range_scan(ranges);
    plain += clock::now() - p0;
    state.ResumeTiming();
    auto t0 = clock::now();
    for (BSR_FINDEX* fi = bsr->fileindex; fi; fi = fi->next) fi->done = false;
    bsr->done = false;
    bsr->findex_next = bsr->fileindex;
    for (int32_t file = 1; file <= 200000; file++) {
      for (int32_t stream : {STREAM_UATTR, STREAM_FILE_DATA, STREAM_MD5_DIGEST}) {
        rec->FileIndex = file;
        rec->Stream = stream;
        int32_t m = match_bsr(bsr, rec, &vol, &sess);
        wanted += m == 1;
        records++;
      }
    }
    ours += clock::now() - t0;
  }
  if (plain_wanted != wanted) state.SkipWithError("the plain scan wants other records than the match");
  if (ours.count() > 0) state.counters["ratio_vs_plain_scan"] = std::chrono::duration<double>(plain).count() /
                                                                 std::chrono::duration<double>(ours).count();
  state.counters["records_per_s"] = benchmark::Counter((double)records, benchmark::Counter::kIsRate);
  state.counters["wanted"] = (double)wanted / (double)state.iterations();
  free_record(rec);
  free_bsr(bsr);
}

}  // namespace

BENCHMARK(BM_ReadRecordsVsPlainRead)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchBsr100kRanges)->Unit(benchmark::kMillisecond);
