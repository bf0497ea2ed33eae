// Memory and speed of a whole forward run over an in-memory repository
// stack (a mount datastore with "/blocks" and "/" over locked in-memory
// stores), for 100,000 and for 1,000,000 version-1 blocks.
//
// Each size runs in a child process of its own, so that its peak resident
// size is its own. The child fills the store, then resets the kernel's peak
// mark and measures three figures:
//   store   resident size once the store is filled (the store's own data)
//   scan    peak while the store answers one keys-only query over "/blocks"
//           and the result is drained (the store snapshots its keys for a
//           query; that is the store's cost, not the migration's)
//   run     peak during the forward run
// At the end the two runs are compared: the growth of the run's peak from
// 100,000 to 1,000,000 keys should be the growth of the store (its data
// and its query snapshot), because the migration's own memory is the same
// for both sizes: since the scan and the replay stream through queues
// of 1000 pairs and a 4 KiB writer. The one list that grows is each
// worker's list of keys waiting for deletion, bounded by the sync size
// (100 MiB of values, i.e. 102,400 blocks of 1 KiB); with 1 KiB blocks it
// is full at 100,000 keys already, so it is the same at both sizes. The
// store holds those pending blocks twice until the sync that deletes them:
// with N workers (NOLT_FS_MIGRATION_11_TO_12_NWORKERS) that is up to N
// times the sync size of values, whatever the number of keys.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "migration/run/migration.h"
#include "migration/run/tuning.h"
#include "tools/stump/stump.h"

namespace nolt {
namespace {

constexpr size_t kValueSize = 1024;

class NullWriter : public stump::Writer {
 public:
  void Write(std::string_view) override {}
};

// Resident and peak resident size of this process, in KiB.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  int64_t keys = 0;
  double store_mib = 0, scan_mib = 0, run_mib = 0, seconds = 0;
  bool ok = false;
};

std::vector<Figures> results;
migration::Tuning tuning;  // read once in main, as the tool does

// The child's work for `n` blocks.
Figures Measure(int64_t n) {
  // One allocator arena for all threads: memory the store frees on one
  // thread (old values, query snapshots) is reused by the next thread
  // instead of showing up as growth of the resident size.
  mallopt(M_ARENA_MAX, 1);
  Figures f;
  f.keys = n;
  char tmpl[] = "/tmp/nolt-bench-XXXXXX";
  const std::string repo = mkdtemp(tmpl);
  std::ofstream(repo + "/version") << "11\n";

  auto blocks = MutexWrap(NewMapDatastore());
  auto stack = std::make_shared<mount::MountDatastore>(std::vector<mount::Mount>{
      {NewKey("/blocks"), blocks}, {NewKey("/"), MutexWrap(NewMapDatastore())}});
  std::string value(kValueSize, 'v');
  for (int64_t i = 0; i < n; i++) {
    std::memcpy(value.data(), &i, sizeof i);
    std::string mh;
    if (Error err = multihash::Sum(value, multihash::kSha2_256, -1, &mh)) Fatal(err.message());
    if (Error err = stack->Put(NewKey("/blocks").Child(CidToDsKey(cid::NewCidV1(cid::kRaw, mh))), value)) Fatal(err.message());
  }
  f.store_mib = StatusKiB("VmRSS:") / 1024.0;

  ResetPeak();
  {
    query::Query q;
    q.prefix = "/blocks";
    q.keys_only = true;
    query::ResultsPtr r;
    if (Error err = stack->Query(q, &r)) Fatal(err.message());
    while (r->Next().Recv()) {
    }
    (void)r->Close();  // only the memory figure is measured here
  }
  f.scan_mib = StatusKiB("VmHWM:") / 1024.0;

  stump::LogOut = stump::ErrOut = new NullWriter();  // lives until exit
  migration::Migration m([&](const std::string&, migration::OpenedStack* out) {
    out->store = stack;
    return Error();
  });
  m.SetTuning(tuning);
  migrate::Options opts;
  opts.flags.path = repo;
  ResetPeak();
  const auto start = std::chrono::steady_clock::now();
  f.ok = !m.Apply(opts);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.run_mib = StatusKiB("VmHWM:") / 1024.0;
  std::filesystem::remove_all(repo);
  return f;
}

void BM_ForwardRunMemory(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Figures f = Measure(n);
      (void)!write(fds[1], &f, sizeof f);
      _exit(0);
    }
    close(fds[1]);
    Figures f;
    const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !f.ok) return state.SkipWithError("forward run failed");
    state.SetIterationTime(f.seconds);
    state.counters["store_MiB"] = f.store_mib;
    state.counters["scan_peak_MiB"] = f.scan_mib;
    state.counters["run_peak_MiB"] = f.run_mib;
    state.counters["keys_per_s"] = static_cast<double>(n) / f.seconds;
    results.push_back(f);
  }
}
BENCHMARK(BM_ForwardRunMemory)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolt

int main(int argc, char** argv) {
  // The tuning variables apply as they do to the tool.
  if (nolt::Error err = nolt::migration::LoadTuning(nullptr, &nolt::tuning); err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nForward run, %zu-byte blocks, %ld worker(s), sync size %llu bytes:\n",
              nolt::kValueSize, static_cast<long>(nolt::tuning.workers),
              static_cast<unsigned long long>(nolt::tuning.sync_size));
  for (const nolt::Figures& f : nolt::results) {
    std::printf(
        "  %8ld keys: peak RSS %7.1f MiB (store filled %7.1f MiB, store's keys-only scan peak "
        "%7.1f MiB), %.0f keys/s\n",
        static_cast<long>(f.keys), f.run_mib, f.store_mib, f.scan_mib,
        static_cast<double>(f.keys) / f.seconds);
  }
  if (nolt::results.size() == 2) {
    const nolt::Figures& a = nolt::results[0];
    const nolt::Figures& b = nolt::results[1];
    std::printf(
        "  difference: peak RSS %+.1f MiB; the store's own: data %+.1f MiB, data with its "
        "query snapshot %+.1f MiB\n",
        b.run_mib - a.run_mib, b.store_mib - a.store_mib, b.scan_mib - a.scan_mib);
  }
  return 0;
}
