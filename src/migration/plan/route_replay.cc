/*
 * Simulates the hand-out for several worker counts side by side, in units of one pair's work. Each
 * added name advances every simulation, so names must come in the file's order; the averages
 * follow from the pairs added and the time the last worker ends.
 */
#include "migration/plan/route_replay.h"

#include <algorithm>

#include "migration/move/pair_router.h"

namespace nolt::migration {

RouteReplay::RouteReplay(flatfs::ShardIdV1 shard, const std::vector<int>& workers, size_t queue)
    : shard_(std::move(shard)), queue_(std::max<size_t>(queue, 1)) {
  for (int w : workers) {
    Count c;
    c.workers = std::max(w, 1);
    const auto n = static_cast<size_t>(c.workers);
    c.done.assign(n, std::vector<double>(queue_, 0.0));
    c.got.assign(n, 0);
    c.last.assign(n, 0.0);
    counts_.push_back(std::move(c));
  }
}

void RouteReplay::Add(std::string_view name) {
  dir_.clear();
  shard_.AppendDir(name, &dir_);
  pairs_++;
  for (Count& c : counts_) {
    const size_t w = PairRouter::WorkerOfDir(dir_, static_cast<size_t>(c.workers));
    // The router waits until the worker's queue has room: until the pair
    // a queue's length before this one is done.
    double& slot = c.done[w][c.got[w] % queue_];
    // The hand-out time never goes back and is shared, so one full queue delays every worker. With
    // two workers and a queue of 1, pairs for A, A, B end at 1, 2 and 2: B waits until 1, and 3
    // pairs over 2 units give 1.5 busy.
    c.handed = std::max(c.handed, slot);
    c.last[w] = std::max(c.handed, c.last[w]) + 1;
    slot = c.last[w];
    c.got[w]++;
  }
}

std::vector<std::pair<int, double>> RouteReplay::Busy() const {
  std::vector<std::pair<int, double>> out;
  for (const Count& c : counts_) {
    const double end = *std::max_element(c.last.begin(), c.last.end());
    const double busy = pairs_ == 0 || end <= 0 ? c.workers : static_cast<double>(pairs_) / end;
    out.emplace_back(c.workers, std::min(busy, static_cast<double>(c.workers)));
  }
  return out;
}

}  // namespace nolt::migration
