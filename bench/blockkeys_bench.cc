// Speed of the per-block key conversion of the forward run: a version-11
// block name (58 base32 characters of a CIDv1) becomes the version-12 name
// (55 characters of its multihash). The target is at least 3 million
// conversions per second on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "blockkeys/base32.h"
#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"

namespace nolt {
namespace {

// The generator has a fixed seed, so each run and each benchmark works on the same keys. The
// digests are random bytes and not hashes of real data, which is enough because only their length
// and form matter here.
std::vector<Key> MakeKeys(size_t n) {
  std::mt19937 rng(1);
  std::vector<Key> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; i++) {
    std::string digest(32, '\0');
    for (auto& c : digest) c = static_cast<char>(rng());
    // A 32-byte digest gives a 34-byte multihash and a 36-byte CIDv1. At 5 bits per base32
    // character these take 55 (272 / 5, rounded up) and 58 (288 / 5, rounded up) characters.
    keys.push_back(CidToDsKey(cid::NewCidV1(cid::kRaw, multihash::Encode(multihash::kSha2_256, digest))));
  }
  return keys;
}

void BM_V11ToV12Key(benchmark::State& state) {
  const std::vector<Key> keys = MakeKeys(4096);
  size_t i = 0;
  std::string bytes;
  for (auto _ : state) {
    // The mask wraps the index without a division: 4095 is followed by 0 again. It works only for
    // a power of two and must change together with the count given to MakeKeys.
    const Key& old_key = keys[i++ & 4095];
    if (BinaryFromDsKey(old_key, &bytes)) state.SkipWithError("decode failed");
    Cid c;
    if (cid::Cast(bytes, &c)) state.SkipWithError("cast failed");
    Key new_key = MultihashToDsKey(c.HashView());
    benchmark::DoNotOptimize(new_key);
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the count by the measured time, which gives the figure to hold against the
  // target.
  state.counters["conversions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_V11ToV12Key);

// The same conversion as the replay makes it: on the key's text, appending
// to the new key's own buffer, with the decoded bytes reused.
void BM_V11ToV12Append(benchmark::State& state) {
  const std::vector<Key> keys = MakeKeys(4096);
  size_t i = 0;
  std::string bytes;
  for (auto _ : state) {
    const std::string& old_text = keys[i++ & 4095].String();
    std::string new_text;
    // The new name is shorter than the old one (55 against 58 characters), so this one reservation
    // covers the appends.
    new_text.reserve(old_text.size());
    // The view skips the key's first character without copying. It points into keys, which
    // outlives the loop.
    if (AppendV12Key(std::string_view(old_text).substr(1), &bytes, &new_text)) {
      state.SkipWithError("conversion failed");
    }
    Key new_key = RawKey(std::move(new_text));
    benchmark::DoNotOptimize(new_key);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["conversions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_V11ToV12Append);

// Times the decoding step of BM_V11ToV12Key alone, on the same keys.
void BM_Base32Decode58(benchmark::State& state) {
  const std::vector<Key> keys = MakeKeys(4096);
  size_t i = 0;
  std::string bytes;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BinaryFromDsKey(keys[i++ & 4095], &bytes));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base32Decode58);

void BM_Cast(benchmark::State& state) {
  // The key is decoded before the loop, so only the parsing is timed.
  const std::vector<Key> keys = MakeKeys(1);
  std::string bytes;
  (void)BinaryFromDsKey(keys[0], &bytes);
  for (auto _ : state) {
    Cid c;
    benchmark::DoNotOptimize(cid::Cast(bytes, &c));
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Cast);

void BM_MultihashToDsKey(benchmark::State& state) {
  const std::string mh = multihash::Encode(multihash::kSha2_256, std::string(32, 'x'));
  for (auto _ : state) {
    Key k = MultihashToDsKey(mh);
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultihashToDsKey);

void BM_CidString(benchmark::State& state) {
  const std::vector<Key> keys = MakeKeys(1);
  std::string bytes;
  (void)BinaryFromDsKey(keys[0], &bytes);
  Cid c;
  (void)cid::Cast(bytes, &c);
  // A version-0 CID can hold only a 32-byte SHA2-256 multihash, which is what MakeKeys produces.
  const Cid v0 = cid::MustNewCidV0(c.HashView());
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.String());
    benchmark::DoNotOptimize(v0.String());
  }
  // One item covers two renderings, version 1 and version 0, so the time per item is their sum.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CidString);

}  // namespace
}  // namespace nolt

BENCHMARK_MAIN();
