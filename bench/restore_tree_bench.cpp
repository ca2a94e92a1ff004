// Loading catalog rows into the restore tree: rows per second and bytes per
// node beside the names, for 1,000,000 files in 10,000 directories. The
// baseline, in the same run, is a hash map from each file's full path to its
// (JobId, FileIndex); "ratio" is baseline time / tree time (above 1 = faster).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "dird/console/ua_tree.h"
#include "lib/attr_codec.h"

namespace {

// Column texts of one row; the load loop hands out pointers into these strings, so the rows must
// outlive the tree built from them.
struct Row {
  std::string path, name, fi, jobid, lstat;
};

// Numbering is sequential, so every full path is unique. With per_dir 100, i = 12345 gives d =
// 123, path "/srv/data/group001/dir00123/", name "file-0012345.dat" and FileIndex 12346.
std::vector<Row> make_rows(int files, int per_dir) {
  std::vector<Row> rows;
  rows.reserve(size_t(files));
  char lstat[LSTAT_TEXT_SIZE];
  for (int i = 0; i < files; i++) {
    const int d = i / per_dir;
    struct stat st{};
    st.st_mode = S_IFREG | 0644;
    st.st_size = 1000 + i;
    st.st_mtime = 1700000000 + i;
    encode_stat(lstat, &st, 0, 1);
    char path[96], name[64];
    snprintf(path, sizeof(path), "/srv/data/group%03d/dir%05d/", d / 100, d);
    snprintf(name, sizeof(name), "file-%07d.dat", i);
    rows.push_back({path, name, std::to_string(i + 1), "1", lstat});
  }
  return rows;
}

void BM_restore_tree_load(benchmark::State& state) {
  const int files = int(state.range(0));
  const std::vector<Row> rows = make_rows(files, 100);
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, base{};
  double per_node = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    TREE_CTX tree{};
    tree.root = new_tree(uint64_t(files));
    for (const Row& r : rows) {
      // The handler takes mutable char pointers, hence the casts; the order is path, name,
      // FileIndex, JobId, lstat.
      char* f[] = {const_cast<char*>(r.path.c_str()), const_cast<char*>(r.name.c_str()),
                   const_cast<char*>(r.fi.c_str()), const_cast<char*>(r.jobid.c_str()),
                   const_cast<char*>(r.lstat.c_str())};
      insert_tree_handler(&tree, 5, f);
    }
    // Runs before t1, so its cost counts as part of the tree's load time.
    tree_index_links(tree.root);
    auto t1 = clock::now();
    // Measured after t1 and before free_tree, so neither the counting nor the freeing is timed.
    const size_t nodes = tree_node_count(tree.root);
    per_node = double(tree_memory_bytes(tree.root) - tree_name_bytes(tree.root)) / double(nodes);
    free_tree(tree.root);

    auto t2 = clock::now();
    std::unordered_map<std::string, std::pair<uint32_t, int32_t>> map;
    map.reserve(size_t(files));
    for (const Row& r : rows) {
      // Joining the path and parsing the numbers are part of the baseline's time; the map is
      // destroyed after t3, outside it.
      map[r.path + r.name] = {uint32_t(std::stoul(r.jobid)), int32_t(std::stol(r.fi))};
    }
    auto t3 = clock::now();
    benchmark::DoNotOptimize(map.size());
    ours += t1 - t0;
    base += t3 - t2;
  }
  // Mean seconds per iteration, while the ratio below divides the summed times.
  const double secs = std::chrono::duration<double>(ours).count() / double(state.iterations());
  state.counters["rows_per_s"] = secs > 0 ? double(files) / secs : 0;
  state.counters["bytes_per_node"] = per_node;
  state.counters["ratio"] = ours.count() > 0 ? double(base.count()) / double(ours.count()) : 0.0;
}

// The benchmark's own reported time covers both loads and the untimed steps; the counters separate
// them.
BENCHMARK(BM_restore_tree_load)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
