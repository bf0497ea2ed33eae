// The reverse run's sweep over a DAG of 100,000 stored nodes in a flat-file
// block store, side by side with a bare loop that reads every one of those
// block files once. Prints the ratio of the two wall times (target: at
// most 2) and the number of block reads per node (target: 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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
#include "migration/sweep.h"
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
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/blocks")) {
      if (e.is_regular_file() && e.path().extension() == ".data") files.push_back(e.path().string());
    }
  }
  ~Repo() { std::filesystem::remove_all(dir); }
};

Repo& TheRepo() {
  static Repo* repo = new Repo();
  return *repo;
}

// Sums over all timed runs.
double bare_seconds = 0, sweep_seconds = 0;
int bare_runs = 0, sweep_runs = 0;
int64_t reads_per_sweep = 0;
size_t pairs_per_sweep = 0;

void BM_BareReadLoop(benchmark::State& state) {
  Repo& repo = TheRepo();
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (const std::string& f : repo.files) {
      const int fd = ::open(f.c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
    bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bare_runs++;
  }
  state.counters["files"] = static_cast<double>(repo.files.size());
}

void BM_Sweep(benchmark::State& state) {
  Repo& repo = TheRepo();
  NullWriter quiet;
  stump::LogOut = &quiet;
  stump::ErrOut = &quiet;
  for (auto _ : state) {
    const int64_t before = repo.blocks->gets.load();
    const auto start = std::chrono::steady_clock::now();
    Channel<migration::Swap> swaps(1000);
    size_t pairs = 0;
    std::thread drain([&] {
      while (swaps.Recv()) pairs++;
    });
    Error err = migration::walkPinsAndMFS(&swaps, repo.store);
    swaps.Close();
    drain.join();
    sweep_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sweep_runs++;
    if (err) state.SkipWithError(err.message().c_str());
    reads_per_sweep = repo.blocks->gets.load() - before;
    pairs_per_sweep = pairs;
  }
  state.counters["pairs"] = static_cast<double>(pairs_per_sweep);
  state.counters["block_reads"] = static_cast<double>(reads_per_sweep);
}

BENCHMARK(BM_BareReadLoop)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sweep)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheRepo();  // build outside the timed loops; warms the page cache too
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("nodes: %d, block files: %zu, block reads per sweep: %lld (%.2f per node), pairs: %zu\n",
              kNodes, TheRepo().files.size(), static_cast<long long>(reads_per_sweep),
              static_cast<double>(reads_per_sweep) / kNodes, pairs_per_sweep);
  const double sweep = sweep_runs ? sweep_seconds / sweep_runs : 0;
  const double bare = bare_runs ? bare_seconds / bare_runs : 0;
  std::printf("sweep / bare read loop, mean wall time: %.3f s / %.3f s = %.2f (target <= 2)\n", sweep,
              bare, bare > 0 ? sweep / bare : 0.0);
  return 0;
}
