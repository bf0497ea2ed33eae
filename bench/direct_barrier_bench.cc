// The direct path's durability barrier, on and off: moves the listed blocks
// of a version-11 repository through the forward pool's direct path (the
// movers of the flat-file store, routed per shard as in a run), once with
// the barrier that makes the moves durable before the old names go and at
// the end, and once without any barrier. scripts/bench times whole runs of
// this program on fresh copies of one repository, alternating the
// settings, and prints the ratio (target: the barrier costs at most 10%).
//
//   direct_barrier_bench on|dirs|off WORKERS REPO LIST
//
// "on" is the barrier a run uses (one syncfs per group and at the end),
// "dirs" the alternative (an fsync of every changed directory), "off" none
// at all (never safe; for measuring only). LIST holds one "OLD NEW" pair of
// block file names (without ".data") per line, as scripts/bench derives it
// from the repository's manifest. The program prints how many blocks
// moved; nothing else of the run.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/key.h"
#include "format/block_decoder.h"
#include "merkledag/builtin_codecs.h"
#include "migration/move/block_mover.h"
#include "migration/run/migration.h"
#include "migration/move/worker_pool.h"
#include "migration/run/tuning.h"
#include "plugin/loader/preload.h"
#include "plugin/plugins/builtin.h"
#include "tools/stump/stump.h"

namespace {

using namespace nolt;

class NullWriter : public stump::Writer {
 public:
  void Write(std::string_view) override {}
};

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "direct_barrier_bench: %s\n", msg.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string setting = argc > 1 ? argv[1] : "";
  if (argc != 5 || (setting != "on" && setting != "dirs" && setting != "off")) {
    std::fprintf(stderr, "usage: direct_barrier_bench on|dirs|off WORKERS REPO LIST\n");
    return 2;
  }
  const int64_t workers = std::atol(argv[2]);
  const std::string repo = argv[3];
  if (workers < 1) Die("WORKERS must be at least 1");

  std::vector<migration::Swap> pairs;
  {
    std::ifstream list(argv[4]);
    if (!list) Die(std::string("cannot read ") + argv[4]);
    std::string from, to;
    while (list >> from >> to) {
      pairs.push_back({NewKey("/blocks/" + from), NewKey("/blocks/" + to)});
    }
  }

  NullWriter quiet;
  stump::LogOut = &quiet;
  // As the tool does at start: the built-in codecs and plug-ins.
  merkledag::RegisterBuiltinCodecs();
  loader::Preload(plugin::BuiltinPlugins(), &DefaultBlockDecoder());

  migration::OpenedStack opened;
  // The store measures itself as it does under the default of one worker.
  if (Error err = migration::OpenRepoDatastore(repo, /*workers=*/1, &opened)) Die(err.message());
  std::shared_ptr<Batching> store = opened.store;

  migration::WorkerPool pool;
  pool.store = store;
  pool.options.direct_path = true;
  pool.options.mover.barrier = setting == "on"     ? migration::Barrier::kSyncFs
                                  : setting == "dirs" ? migration::Barrier::kSyncDirs
                                                      : migration::Barrier::kNone;
  pool.options.workers = static_cast<size_t>(workers);

  Channel<migration::Swap> swaps(1000);
  std::thread producer([&] {
    for (const migration::Swap& p : pairs) swaps.Send(p);
    swaps.Close();
  });
  uint64_t moved = 0;
  Error run = pool.Run(&swaps, &moved);
  producer.join();
  if (run) Die(run.message());
  if (Error err = store->Close()) Die(err.message());
  std::printf("%llu moved, barrier %s\n", static_cast<unsigned long long>(moved), setting.c_str());
  return 0;
}
