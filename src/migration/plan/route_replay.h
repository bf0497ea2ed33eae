// RouteReplay: how many of a reverse run's workers have pairs at once.
// The run hands every pair whose block file lies in a shard directory to
// the one worker that owns that directory, through a queue of bounded
// size per worker (PairRouter). The backup file lists a directory's keys
// in long runs, so that while one worker's queue is full the others may
// have nothing to do. RouteReplay replays that hand-out over the backup
// file's block names, each pair taking one unit of a worker's time.
//
// Not safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_ROUTE_REPLAY_H_
#define NOLT_MIGRATION_PLAN_ROUTE_REPLAY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stores/flatfs/shard.h"

namespace nolt::migration {

class RouteReplay {
 public:
  // For each count of `workers`; `shard` is the block store's shard
  // function; `queue` the pairs a worker's queue holds.
  RouteReplay(flatfs::ShardIdV1 shard, const std::vector<int>& workers, size_t queue);

  // The next block file name (no directory, no extension) of the file.
  void Add(std::string_view name);

  // (workers, busy at once on average) for each count; busy is the
  // count itself when no pair was added.
  std::vector<std::pair<int, double>> Busy() const;

 private:
  struct Count {
    int workers = 1;
    // Per worker: when each of its last `queue_` pairs is done (a ring),
    // how many it got, and when its last one is done.
    std::vector<std::vector<double>> done;
    std::vector<uint64_t> got;
    std::vector<double> last;
    double handed = 0;  // when the router handed out the last pair
  };

  const flatfs::ShardIdV1 shard_;
  const size_t queue_;
  std::vector<Count> counts_;
  uint64_t pairs_ = 0;
  std::string dir_;  // reused
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_ROUTE_REPLAY_H_
