// The pool tests' producer: feeds a worker pool one pair at a time from a
// task of its own, as the replay's reader does.
#ifndef NOLT_TESTS_MIGRATION_MOVE_POOL_FEED_H_
#define NOLT_TESTS_MIGRATION_MOVE_POOL_FEED_H_

#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "migration/move/worker_pool.h"

namespace nolt::migration::testing {

// Runs the forward (or, with `reverse`, the reverse) pool of `pool` over
// `pairs`. The producer sends with the pool's context, so that a cancelled
// pool does not leave it waiting; `*counts` gets the pool's counts.
inline Error FeedPool(const WorkerPool& pool, const std::vector<Swap>& pairs, bool reverse,
                      WorkerCounts* counts) {
  Channel<Swap> queue(1000);
  std::thread producer([&] {
    for (const Swap& s : pairs) {
      if (!queue.Send(s, pool.options.ctx.get())) break;
    }
    queue.Close();
  });
  Error err = reverse ? pool.Revert(&queue, counts) : pool.Run(&queue, counts);
  producer.join();
  return err;
}

}  // namespace nolt::migration::testing

#endif  // NOLT_TESTS_MIGRATION_MOVE_POOL_FEED_H_
