// The flat-file store's size measurement at open (no "diskUsage.cache")
// beside a bare loop that does the least the figure needs: list every shard
// directory and lstat every entry, the directories shared out among the
// same number of threads. Both read a warm cache (dropping it needs root);
// the ratio is the measure.
//
//   disk_usage_bench [benchmark flags]
//
// The tree is NOLT_BENCH_DU_DIR when set (e.g. a repository's "blocks"),
// otherwise one made once below the temporary directory: 1024 shard
// directories with NOLT_BENCH_DU_FILES files in all (default 200,000).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "stores/flatfs/disk_usage.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;

const std::string& Tree() {
  static const std::string* dir = [] {
    if (const char* d = std::getenv("NOLT_BENCH_DU_DIR")) return new std::string(d);
    const char* env = std::getenv("NOLT_BENCH_DU_FILES");
    const long files = env != nullptr ? std::atol(env) : 200000;
    auto* path = new std::string((fs::temp_directory_path() /
                                  ("nolt-du-bench-" + std::to_string(files))).string());
    if (fs::exists(*path + "/done")) return path;
    fs::remove_all(*path);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    for (int s = 0; s < 1024; s++) {
      fs::create_directories(*path + "/" + kAlphabet[s / 32] + kAlphabet[s % 32]);
    }
    for (long i = 0; i < files; i++) {
      const int s = static_cast<int>(i % 1024);
      std::ofstream(*path + "/" + kAlphabet[s / 32] + kAlphabet[s % 32] + "/CIQ" +
                    std::to_string(i) + ".data")
          << std::string(static_cast<size_t>(100 + i % 900), 'v');
    }
    std::ofstream(*path + "/done") << "\n";
    return path;
  }();
  return *dir;
}

void BM_Measure(benchmark::State& state) {
  const std::string& root = Tree();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int64_t size = 0;
    std::string label;
    Error err = flatfs::FolderSize(root, std::chrono::steady_clock::now() + std::chrono::hours(1),
                                   &size, &label, PosixFileSystem(), threads);
    if (err) Fatal(err.message());
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_Measure)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// readdir + lstat of every entry, the top directory's entries shared out.
int64_t BareLoop(const std::string& root, int threads) {
  std::vector<std::string> names;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) Fatal("opendir " + root);
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
      names.emplace_back(root + "/" + e->d_name);
    }
  }
  ::closedir(d);
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      int64_t sum = 0;
      std::string path;
      for (size_t i; (i = next.fetch_add(1)) < names.size();) {
        struct stat st;
        if (::lstat(names[i].c_str(), &st) != 0) continue;
        sum += st.st_size;
        if (!S_ISDIR(st.st_mode)) continue;
        DIR* sub = ::opendir(names[i].c_str());
        if (sub == nullptr) continue;
        while (dirent* e = ::readdir(sub)) {
          if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
          path = names[i] + "/" + e->d_name;
          if (::lstat(path.c_str(), &st) == 0) sum += st.st_size;
        }
        ::closedir(sub);
      }
      total += sum;
    });
  }
  for (std::thread& t : pool) t.join();
  return total;
}

void BM_BareLoop(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) benchmark::DoNotOptimize(BareLoop(root, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_BareLoop)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nolt

BENCHMARK_MAIN();
