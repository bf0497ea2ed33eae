// The direct path's durability barrier, on and off: moves the listed blocks
// of a version-11 repository with the direct flat-file mover, as the
// forward run's workers do, once with the barrier that makes the moves
// durable and once without it. scripts/bench times whole runs of this
// program on fresh copies of one repository, alternating the two settings,
// and prints the ratio (target: the barrier costs at most 10%).
//
//   direct_barrier_bench on|off WORKERS REPO LIST
//
// LIST holds one "OLD NEW" pair of block file names (without ".data") per
// line, as scripts/bench derives it from the repository's manifest. The
// program prints how many blocks moved; nothing else of the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/key.h"
#include "migration/fastpath.h"
#include "migration/migration.h"
#include "migration/swapper.h"
#include "migration/tuning.h"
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
  if (argc != 5 || (std::string(argv[1]) != "on" && std::string(argv[1]) != "off")) {
    std::fprintf(stderr, "usage: direct_barrier_bench on|off WORKERS REPO LIST\n");
    return 2;
  }
  const bool barrier = std::string(argv[1]) == "on";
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

  std::shared_ptr<Batching> store;
  if (Error err = migration::openRepoDatastore(repo, &store)) Die(err.message());
  migration::FlatFSBlockstore fs;
  if (Error err = migration::IsBasicFlatFSBlockstore(store, &fs)) Die(err.message());

  migration::CidSwapper swapper;
  swapper.Prefix = NewKey("/blocks");
  swapper.Store = store;
  // The mover's own barrier: on, the moves are durable when the pool
  // returns (links before the unlinks of their old names, and at the end);
  // off, nothing is synced.
  swapper.Mover.barrier = barrier ? migration::Barrier::kSyncFs : migration::Barrier::kNone;
  migration::NWorkers = workers;

  Channel<migration::Swap> swaps(1000);
  std::thread producer([&] {
    for (const migration::Swap& p : pairs) {
      if (!swaps.Send(p)) break;
    }
    swaps.Close();
  });
  uint64_t moved = 0;
  Error run = swapper.Run(&swaps, &moved);
  producer.join();
  if (run) Die(run.message());
  if (Error err = store->Close()) Die(err.message());
  std::printf("%llu moved, barrier %s\n", static_cast<unsigned long long>(moved),
              barrier ? "on" : "off");
  return 0;
}
