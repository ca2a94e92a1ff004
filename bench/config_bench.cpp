// Benchmark: parsing a Director configuration of 10,000 resources.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "dird/dird_conf.h"
#include "lib/parse_conf.h"

namespace {

// 10,000 resources: Clients, Pools and Jobs that refer to them, so pass 2
// resolves a reference for almost every resource. The baseline reads the
// same file's bytes, so the counter is the parser's cost per byte read.
std::string make_config(const std::string& dir) {
  std::string path = dir + "/bench-dir.conf";
  std::ofstream out(path);
  out << "Catalog {\n  Name = cat\n  dbname = wyvorn\n}\n"
         "Messages {\n  Name = msgs\n  console = all, !skipped\n}\n"
         "FileSet {\n  Name = fs\n  Include {\n    Options {\n      signature = MD5\n    }\n"
         "    File = /etc\n  }\n}\n"
         "Storage {\n  Name = st\n  Address = 127.0.0.1\n  Password = \"pw\"\n"
         "  Device = dev\n  Media Type = File\n}\n";
  const int kTriples = 3332;  // 3 resources each, plus the 4 above = 10,000
  for (int i = 0; i < kTriples; i++) {
    out << "Client {\n  Name = client" << i << "\n  Address = 127.0.0.1\n"
        << "  Password = \"pw" << i << "\"\n  Catalog = cat\n  File Retention = 30 days\n}\n";
    out << "Pool {\n  Name = pool" << i << "\n  Pool Type = Backup\n"
        << "  Maximum Volume Bytes = 5 GB\n  Storage = st\n}\n";
    out << "Job {\n  Name = job" << i << "\n  Type = Backup\n  Client = client" << i
        << "\n  FileSet = fs\n  Messages = msgs\n  Pool = pool" << i
        << "\n  Storage = st\n  Priority = 10\n}\n";
  }
  return path;
}

struct BenchFile {
  std::string dir;
  std::string path;
  BenchFile() {
    char tmpl[] = "/tmp/wyvorn-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = make_config(dir);
  }
  ~BenchFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

// The baseline: reading the file's bytes twice (the parser reads it once per pass).
double read_twice_seconds(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 2; pass++) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    long sum = 0;
    int c;
    while ((c = std::getc(f)) != EOF) sum += c;
    std::fclose(f);
    benchmark::DoNotOptimize(sum);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseTenThousandResources(benchmark::State& state) {
  init_dird_config_tables();
  const std::string& path = bench_file().path;
  double parse_seconds = 0, read_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!parse_config(path.c_str(), nullptr, 4)) {
      state.SkipWithError("parse failed");
      break;
    }
    parse_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    read_seconds += read_twice_seconds(path);
    state.ResumeTiming();
  }
  free_config_resources();
  state.counters["resources"] = 10000;
  // Parse time as a multiple of reading the same bytes (lower is better).
  if (read_seconds > 0) state.counters["x_read_time"] = parse_seconds / read_seconds;
}
BENCHMARK(BM_ParseTenThousandResources)->Unit(benchmark::kMillisecond);

}  // namespace
