// Costs of the key operations on the migration's hot paths: joining a
// block name to "/blocks", taking it apart again, building keys from clean
// and unclean text, and routing a key through a two-mount datastore.
#include <benchmark/benchmark.h>

#include <string>

#include "datastore/key.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"

namespace nolt {
namespace {

const char kName[] = "/CIQA4T3TD3BP3C2M3GXCGRCRTCCHV7XSGAZPZJOAOHLPOI6IQR3H6YQ";

void BM_KeyChild(benchmark::State& state) {
  const Key parent = NewKey("/blocks");
  const Key name = NewKey(kName);
  for (auto _ : state) benchmark::DoNotOptimize(parent.Child(name));
}
BENCHMARK(BM_KeyChild);

void BM_StringConcat(benchmark::State& state) {
  const std::string parent = "/blocks";
  const std::string name = kName;
  for (auto _ : state) benchmark::DoNotOptimize(parent + name);
}
BENCHMARK(BM_StringConcat);

void BM_NewKeyClean(benchmark::State& state) {
  const std::string text = std::string("/blocks") + kName;
  for (auto _ : state) benchmark::DoNotOptimize(NewKey(text));
}
BENCHMARK(BM_NewKeyClean);

void BM_NewKeyUnclean(benchmark::State& state) {
  const std::string text = std::string("blocks//./x/..") + kName + "/";
  for (auto _ : state) benchmark::DoNotOptimize(NewKey(text));
}
BENCHMARK(BM_NewKeyUnclean);

void BM_KeyParentAndBase(benchmark::State& state) {
  const Key k = NewKey(std::string("/blocks") + kName);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k.Parent());
    benchmark::DoNotOptimize(k.BaseNamespace());
  }
}
BENCHMARK(BM_KeyParentAndBase);

void BM_MountLookup(benchmark::State& state) {
  auto d = mount::New({{NewKey("/blocks"), NewMapDatastore()}, {NewKey("/"), NewMapDatastore()}});
  const Key k = NewKey(std::string("/blocks") + kName);
  Key mp, rest;
  for (auto _ : state) benchmark::DoNotOptimize(d->Lookup(k, &mp, &rest));
}
BENCHMARK(BM_MountLookup);

}  // namespace
}  // namespace nolt

BENCHMARK_MAIN();
