// The two key-value stores side by side on the operations the migration
// uses for every block that is not renamed in place: a keys-only listing
// of /blocks, then Get, Put under the new key, Sync and Delete of the old
// one. Values are 70000 bytes, so that the log-structured store keeps them
// in its value log, as it does for real blocks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fatal.h"
#include "datastore/datastore.h"
#include "datastore/query/query.h"
#include "stores/badgerds/datastore.h"
#include "stores/levelds/datastore.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;

constexpr int kBlocks = 1000;
constexpr size_t kValueSize = 70000;

std::shared_ptr<Batching> OpenStore(int kind, const std::string& path) {
  if (kind == 0) {
    std::shared_ptr<levelds::Datastore> ds;
    levelds::Options o;
    o.compression = levelds::Compression::kNone;
    if (levelds::NewDatastore(path, &o, &ds)) return nullptr;
    return ds;
  }
  badgerds::Options o = badgerds::DefaultOptions();
  o.engine.sync_writes = false;
  std::shared_ptr<badgerds::Datastore> ds;
  if (badgerds::NewDatastore(path, &o, &ds)) return nullptr;
  return ds;
}

Key BlockKey(const char* prefix, int i) { return NewKey(std::string(prefix) + std::to_string(i)); }

struct Fixture {
  explicit Fixture(int kind)
      : dir(fs::temp_directory_path() / ("stores_bench_" + std::to_string(getpid()))) {
    fs::remove_all(dir);
    ds = OpenStore(kind, dir.string());
    const std::string value(kValueSize, 'v');
    for (int i = 0; ds && i < kBlocks; i++) if (Error err = ds->Put(BlockKey("/blocks/OLD", i), value)) Fatal(err.message());
  }
  ~Fixture() {
    if (ds) (void)ds->Close();  // the directory is removed next
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<Batching> ds;
};

void BM_KeysOnlyListing(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  if (!f.ds) return state.SkipWithError("open failed");
  query::Query q;
  q.prefix = "/blocks";
  q.keys_only = true;
  int64_t n = 0;
  for (auto _ : state) {
    query::ResultsPtr r;
    if (f.ds->Query(q, &r)) return state.SkipWithError("query failed");
    query::Result res;
    while (r->NextSync(&res)) n++;
    (void)r->Close();  // only the time is measured here
  }
  state.SetItemsProcessed(n);
}

void BM_MoveValue(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  if (!f.ds) return state.SkipWithError("open failed");
  int i = 0;
  bool forward = true;
  for (auto _ : state) {
    const Key from = BlockKey(forward ? "/blocks/OLD" : "/blocks/NEW", i);
    const Key to = BlockKey(forward ? "/blocks/NEW" : "/blocks/OLD", i);
    std::string v;
    if (f.ds->Get(from, &v) || f.ds->Put(to, v) || f.ds->Sync(to) || f.ds->Delete(from)) {
      return state.SkipWithError("move failed");
    }
    if (++i == kBlocks) {
      i = 0;
      forward = !forward;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kValueSize));
}

// 0: levelds, 1: badgerds.
BENCHMARK(BM_KeysOnlyListing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveValue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolt

BENCHMARK_MAIN();
