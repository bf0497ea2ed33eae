// PairRouter: hands the pairs of one queue of batches to per-worker queues
// of batches so that
// every pair whose written block file lies in a given shard directory goes
// to the same worker. A worker then owns its shard directories: it is the
// only one to create them and to link into them, and workers do not meet
// in the same directory (whose lock the kernel takes for every entry).
//
// Pairs outside "/blocks" (which go through the datastore) are spread by a
// hash of their whole written key.
//
// Run is called by one task; the worker queues are drained by one worker
// each. Safe for that use only.
#ifndef NOLT_MIGRATION_MOVE_PAIR_ROUTER_H_
#define NOLT_MIGRATION_MOVE_PAIR_ROUTER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "migration/move/pool_control.h"
#include "migration/move/swap.h"
#include "stores/flatfs/shard.h"

namespace nolt::migration {

class PairRouter {
 public:
  // Queue capacity of each worker, in batches (of up to kSwapBatch pairs):
  // a worker that waits on a barrier holds up the others only once its
  // queue is full.
  static constexpr size_t kQueueSize = 16;

  // `workers` queues; pairs are routed by the shard of new_key (forward) or
  // of old_key (reverse).
  PairRouter(size_t workers, flatfs::ShardIdV1 shard, bool reverse);
  PairRouter(const PairRouter&) = delete;
  PairRouter& operator=(const PairRouter&) = delete;

  // The queue of worker `i` (below the count given to the constructor).
  Channel<SwapBatch>* queue(size_t i) { return queues_[i].get(); }

  // Which worker a pair goes to.
  size_t Route(const Swap& pair);

  // Of `workers`, the one that gets the pairs whose block file lies in
  // shard directory `dir` (the plan counts with it what Route does).
  static size_t WorkerOfDir(std::string_view dir, size_t workers) {
    return workers <= 1 ? 0 : std::hash<std::string_view>()(dir) % workers;
  }

  // Moves the pairs of `in` onto the worker queues until `in` ends or the
  // pool stops (then the rest of `in` is drained through `control`), and
  // closes every worker queue in any case. A worker's batch goes out when
  // it is full, or whenever `in` has nothing queued, so that pairs that
  // come slowly do not wait for more. Of `workers`, only the first `used`
  // get pairs (fewer than asked when a task could not be started).
  void Run(Channel<SwapBatch>* in, PoolControl* control, size_t used);

 private:
  // Sends worker `i`'s batch, if any; false when the worker stopped.
  bool Flush(size_t i, PoolControl* control);

  std::vector<std::unique_ptr<Channel<SwapBatch>>> queues_;
  std::vector<SwapBatch> pending_;
  const flatfs::ShardIdV1 shard_;
  const bool reverse_;
  size_t used_;
  std::string dir_;  // reused
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_PAIR_ROUTER_H_
