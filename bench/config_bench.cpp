// Benchmark: parsing a Director configuration of 10,000 resources.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dird/dird_conf.h"
#include "lib/parse_conf.h"

namespace {

// 10,000 resources: Clients, Pools and Jobs that refer to them, so pass 2
// resolves a reference for almost every resource. Two baselines run in the
// same run: reading the same file's bytes (x_read_time: the parser's cost
// per byte read) and a plain parse that does the same work without the
// parser's tables (ratio_vs_plain_parse: its time over the parser's, above
// 1 = the parser is faster).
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

// A plain parse of the same file, twice as the parser reads it: the text is
// split into words, quoted strings, "{", "}" and "="; each resource becomes
// a map of its keywords (lowercased, blanks dropped) to their values; the
// second pass finds the resource each reference names by a lookup in a map
// of every resource by kind and name. The number of references resolved.
size_t plain_parse(const std::string& path) {
  struct Resource {
    std::string kind;
    std::map<std::string, std::string> items;
  };
  static const char* const kReferences[] = {"client", "pool", "storage", "fileset", "messages", "catalog"};
  std::vector<Resource> resources;
  std::map<std::pair<std::string, std::string>, size_t> by_name;
  size_t resolved = 0;
  for (int pass = 1; pass <= 2; pass++) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> tokens;
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (isspace((unsigned char)c)) {
        i++;
      } else if (c == '#') {
        while (i < text.size() && text[i] != '\n') i++;
      } else if (c == '{' || c == '}' || c == '=') {
        tokens.emplace_back(1, c);
        i++;
      } else if (c == '"') {
        const size_t end = text.find('"', i + 1);
        tokens.push_back(text.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        size_t end = i;
        while (end < text.size() && text[end] != '=' && text[end] != '{' && text[end] != '}' && text[end] != '\n')
          end++;
        size_t last = end;
        while (last > i && isspace((unsigned char)text[last - 1])) last--;
        tokens.push_back(text.substr(i, last - i));
        i = end;
      }
    }
    // kind { key = value ... } with nested blocks kept as their own items.
    std::vector<Resource> parsed;
    int depth = 0;
    for (size_t t = 0; t < tokens.size(); t++) {
      if (tokens[t] == "}") {
        depth--;
      } else if (t + 1 < tokens.size() && tokens[t + 1] == "{") {
        if (depth++ == 0) parsed.push_back({tokens[t], {}});
        t++;
      } else if (t + 2 < tokens.size() && tokens[t + 1] == "=") {
        std::string key;
        for (char k : tokens[t])
          if (k != ' ') key += (char)tolower((unsigned char)k);
        parsed.back().items[key] = tokens[t + 2];
        t += 2;
      }
    }
    if (pass == 1) {
      resources = std::move(parsed);
      for (size_t r = 0; r < resources.size(); r++) {
        std::string kind;
        for (char k : resources[r].kind) kind += (char)tolower((unsigned char)k);
        by_name[{kind, resources[r].items["name"]}] = r;
      }
    } else {
      for (const Resource& r : parsed)
        for (const char* ref : kReferences) {
          auto item = r.items.find(ref);
          if (item != r.items.end() && by_name.count({ref, item->second})) resolved++;
        }
    }
  }
  return resolved;
}

void BM_ParseTenThousandResources(benchmark::State& state) {
  init_dird_config_tables();
  const std::string& path = bench_file().path;
  double parse_seconds = 0, read_seconds = 0, plain_seconds = 0;
  size_t resolved = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!parse_config(path.c_str(), nullptr, 4)) {
      state.SkipWithError("parse failed");
      break;
    }
    parse_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    read_seconds += read_twice_seconds(path);
    auto plain_start = std::chrono::steady_clock::now();
    resolved = plain_parse(path);
    plain_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - plain_start).count();
    state.ResumeTiming();
  }
  free_config_resources();
  state.counters["resources"] = 10000;
  // Parse time as a multiple of reading the same bytes (lower is better).
  if (read_seconds > 0) state.counters["x_read_time"] = parse_seconds / read_seconds;
  if (parse_seconds > 0) state.counters["ratio_vs_plain_parse"] = plain_seconds / parse_seconds;
  // Each Client names its Catalog, each Pool its Storage, each Job five resources.
  if (resolved != 3332 * 7) state.SkipWithError("the plain parse resolved another number of references");
}
BENCHMARK(BM_ParseTenThousandResources)->Unit(benchmark::kMillisecond);

}  // namespace
