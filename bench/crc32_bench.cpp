// Block checksum speed: bcrc32 against zlib's crc32 on the same buffers in
// the same run; "ratio" is zlib time / bcrc32 time (1.0 = equal speed).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "lib/crc32.h"

namespace {

void BM_bcrc32_vs_zlib(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  std::vector<uint8_t> buf(len);
  std::mt19937 rng(1);
  for (auto& b : buf) {
    b = uint8_t(rng());
  }
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, zlib{};
  for (auto _ : state) {
    // Alternate the order so that cache warm-up favours neither side.
    auto t0 = clock::now();
    benchmark::DoNotOptimize(bcrc32(buf.data(), len));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(crc32(0L, buf.data(), uInt(len)));
    auto t2 = clock::now();
    benchmark::DoNotOptimize(crc32(0L, buf.data(), uInt(len)));
    auto t3 = clock::now();
    benchmark::DoNotOptimize(bcrc32(buf.data(), len));
    auto t4 = clock::now();
    ours += (t1 - t0) + (t4 - t3);
    zlib += (t2 - t1) + (t3 - t2);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len) * 4);
  state.counters["ratio"] = ours.count() > 0 ? double(zlib.count()) / double(ours.count()) : 0.0;
}

// A typical volume block (64 KiB) and a large one (1 MiB).
BENCHMARK(BM_bcrc32_vs_zlib)->Arg(64512)->Arg(1 << 20);

}  // namespace
