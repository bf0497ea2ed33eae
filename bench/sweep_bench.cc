// The reverse run's sweep over a DAG of 100,000 stored nodes in a flat-file
// block store, side by side with bare loops that read every one of those
// block files once, with one thread and with eight. Rounds alternate the
// three, each from a cold page cache where the system lets the program
// drop it (root). Prints the medians, the ratio of the sweep to the
// eight-thread read (target: at most 1.3) and the block reads per node
// (target: 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/channel.h"
#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "blockkeys/multibase.h"
#include "blockkeys/multihash.h"
#include "blockkeys/varint.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "migration/sweep/sweep.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/shard.h"
#include "tools/stump/stump.h"

namespace {

using namespace nolt;

constexpr int kNodes = 100000;

std::string Varint(uint64_t v) {
  std::string s;
  AppendUvarint(&s, v);
  return s;
}
std::string Field(int n, const std::string& payload) {
  return Varint((static_cast<uint64_t>(n) << 3) | 2) + Varint(payload.size()) + payload;
}

// The physical position of a file's first data byte (0 when unknown).
uint64_t FirstBlock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  alignas(struct fiemap) char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buf);
  map->fm_length = ~uint64_t{0};
  map->fm_extent_count = 1;
  uint64_t at = 0;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0) {
    at = map->fm_extents[0].fe_physical;
  }
  ::close(fd);
  return at;
}

// Counts the Gets that reach the block store.
class CountingStore : public Batching {
 public:
  explicit CountingStore(std::shared_ptr<flatfs::Datastore> child) : child_(std::move(child)) {}
  Error Close() override { return child_->Close(); }
  Error Delete(const Key& k) override { return child_->Delete(k); }
  Error Get(const Key& k, std::string* v) override {
    gets.fetch_add(1, std::memory_order_relaxed);
    return child_->Get(k, v);
  }
  Error GetSize(const Key& k, int64_t* s) override { return child_->GetSize(k, s); }
  Error Has(const Key& k, bool* e) override { return child_->Has(k, e); }
  Error Put(const Key& k, std::string_view v) override { return child_->Put(k, v); }
  Error Query(const query::Query& q, query::ResultsPtr* r) override { return child_->Query(q, r); }
  Error Sync(const Key& k) override { return child_->Sync(k); }
  Error Batch(std::unique_ptr<nolt::Batch>* b) override { return child_->Batch(b); }
  std::atomic<int64_t> gets{0};

 private:
  std::shared_ptr<flatfs::Datastore> child_;
};

class NullWriter : public stump::Writer {
 public:
  void Write(std::string_view) override {}
};

struct Repo {
  std::string dir;
  std::shared_ptr<CountingStore> blocks;
  std::shared_ptr<Batching> store;
  std::vector<std::string> files;

  Repo() {
    dir = (std::filesystem::temp_directory_path() / ("nolt-sweep-bench-" + std::to_string(getpid())))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::shared_ptr<flatfs::Datastore> fs;
    if (Error err = flatfs::CreateOrOpen(dir + "/blocks", flatfs::NextToLast(2), false, &fs)) {
      std::fprintf(stderr, "flatfs: %s\n", err.message().c_str());
      std::exit(1);
    }
    blocks = std::make_shared<CountingStore>(fs);
    auto rest = MutexWrap(NewMapDatastore());
    store = mount::New({{NewKey("/blocks"), blocks}, {NewKey("/"), rest}});

    // A binary tree of dag-pb nodes (node i links to 2i+1 and 2i+2), each
    // with a few hundred bytes of data, written from the leaves up.
    std::vector<Cid> cids(kNodes);
    for (int i = kNodes - 1; i >= 0; i--) {
      std::string node;
      for (int c : {2 * i + 1, 2 * i + 2}) {
        if (c >= kNodes) continue;
        node += Field(2, Field(1, cids[c].KeyString()) + Field(2, std::to_string(c)));
      }
      node += Field(1, "node " + std::to_string(i) + " " + std::string(200 + i % 600, 'd'));
      std::string mh;
      if (Error err = multihash::Sum(node, multihash::kSha2_256, -1, &mh)) Fatal(err.message());
      cids[i] = cid::NewCidV1(cid::kDagProtobuf, mh);
      if (Error err = store->Put(NewKey("/blocks").Child(MultihashToDsKey(mh)), node)) Fatal(err.message());
    }
    // A recursive pin on the root, and the file-tree root on a subtree.
    const std::string id = "0123456789abcdef0123456789abcdef";
    std::string rec = "\xa2\x63" "cid" "\x58" + std::string(1, static_cast<char>(cids[0].ByteLen())) +
                      cids[0].KeyString() + "\x64" "mode" "\x00";
    if (Error err = rest->Put(RawKey("/pins/pin/" + id), rec)) Fatal(err.message());
    if (Error err = rest->Put(RawKey("/pins/index/cidRindex/" +
                                     multibase::Encode(multibase::Encoding::kBase64URL, cids[0].KeyString()) + "/" +
                                     multibase::Encode(multibase::Encoding::kBase64URL, "/" + id)),
                              "")) {
      Fatal(err.message());
    }
    if (Error err = rest->Put(NewKey("/local/filesroot"), cids[1].KeyString())) Fatal(err.message());
    ::sync();  // places the data on disk, so that FirstBlock sees where
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/blocks")) {
      if (!e.is_regular_file() || e.path().extension() != ".data") continue;
      found.emplace_back(FirstBlock(e.path().string()), e.path().string());
    }
    // The bare reads go in the order of the files' data on disk: the best
    // order a plain loop can pick.
    std::sort(found.begin(), found.end());
    for (auto& f : found) files.push_back(std::move(f.second));
  }
  ~Repo() { std::filesystem::remove_all(dir); }
};

Repo& TheRepo() {
  static Repo* repo = new Repo();
  return *repo;
}

// Drops the page cache (needs root); false when the system refuses.
bool DropCaches() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "3\n", 2) == 2;
  ::close(fd);
  return ok;
}

// Reads every block file once with `threads` threads (file i by thread
// i % threads); returns the bytes read.
size_t BareRead(const std::vector<std::string>& files, int threads) {
  std::atomic<size_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      std::vector<char> buf(1 << 16);
      size_t bytes = 0;
      for (size_t i = static_cast<size_t>(t); i < files.size(); i += static_cast<size_t>(threads)) {
        const int fd = ::open(files[i].c_str(), O_RDONLY);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<size_t>(n);
        ::close(fd);
      }
      total.fetch_add(bytes);
    });
  }
  for (std::thread& th : pool) th.join();
  return total.load();
}

// One timed sweep; returns its pairs and block reads.
Error Sweep(Repo& repo, size_t* pairs, int64_t* reads) {
  const int64_t before = repo.blocks->gets.load();
  Channel<migration::Swap> swaps(1000);
  size_t n = 0;
  std::thread drain([&] {
    while (swaps.Recv()) n++;
  });
  Error err = migration::WalkPinsAndFileTree(Context::Background(), &swaps, repo.store,
                                               migration::SweepOptions());
  swaps.Close();
  drain.join();
  *pairs = n;
  *reads = repo.blocks->gets.load() - before;
  return err;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall seconds of every round, and what the last sweep did.
std::vector<double> bare1_s, bare8_s, sweep_s;
bool cold = true;
int64_t reads_per_sweep = 0;
size_t pairs_per_sweep = 0;

// One round: the bare one-thread read, the bare eight-thread read and the
// sweep, each from a cold page cache when the system allows dropping it.
void BM_Round(benchmark::State& state) {
  Repo& repo = TheRepo();
  NullWriter quiet;
  stump::LogOut = &quiet;
  stump::ErrOut = &quiet;
  for (auto _ : state) {
    state.PauseTiming();
    cold = DropCaches() && cold;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(BareRead(repo.files, 1));
    bare1_s.push_back(Seconds(start));

    state.PauseTiming();
    cold = DropCaches() && cold;
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(BareRead(repo.files, 8));
    bare8_s.push_back(Seconds(start));

    state.PauseTiming();
    cold = DropCaches() && cold;
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    Error err = Sweep(repo, &pairs_per_sweep, &reads_per_sweep);
    sweep_s.push_back(Seconds(start));
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.counters["pairs"] = static_cast<double>(pairs_per_sweep);
  state.counters["block_reads"] = static_cast<double>(reads_per_sweep);
}

BENCHMARK(BM_Round)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheRepo();  // built outside the timed rounds
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("nodes: %d, block files: %zu, block reads per sweep: %lld (%.2f per node), pairs: %zu\n",
              kNodes, TheRepo().files.size(), static_cast<long long>(reads_per_sweep),
              static_cast<double>(reads_per_sweep) / kNodes, pairs_per_sweep);
  const double sweep = Median(sweep_s), bare1 = Median(bare1_s), bare8 = Median(bare8_s);
  std::printf("page cache: %s; medians of %zu interleaved rounds\n",
              cold ? "cold (dropped before every timed part)" : "warm (dropping it was refused)",
              sweep_s.size());
  std::printf("bare read, 1 thread:  %.3f s\n", bare1);
  std::printf("bare read, 8 threads: %.3f s\n", bare8);
  std::printf("sweep:                %.3f s   sweep / bare 8-thread read = %.2f (target <= 1.3)\n",
              sweep, bare8 > 0 ? sweep / bare8 : 0.0);
  return 0;
}
