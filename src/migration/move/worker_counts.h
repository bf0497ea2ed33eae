// WorkerCounts: what one worker task (and, summed, a pool) reports. A plain
// value; each task fills its own and the pool adds them up under its lock.
#ifndef NOLT_MIGRATION_MOVE_WORKER_COUNTS_H_
#define NOLT_MIGRATION_MOVE_WORKER_COUNTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "datastore/key.h"
#include "migration/move/swap.h"

namespace nolt::migration {

// How many of the pairs that an earlier run had moved a pool keeps for
// listing; only their number is kept beyond that.
inline constexpr size_t kMaxAlreadyListed = 1000;

struct WorkerCounts {
  // Pairs (or keys) handled successfully.
  uint64_t handled = 0;
  // Failures, each printed when it happened.
  uint64_t failed = 0;
  // Pairs whose read key was missing while the written key holds a value:
  // an earlier run moved them. Neither handled nor failed, and not printed.
  uint64_t already = 0;
  // The first kMaxAlreadyListed of those pairs, as (read key, written key).
  std::vector<Swap> already_pairs = {};

  // Adds `other`'s counts; keeps at most kMaxAlreadyListed pairs.
  void Add(WorkerCounts other);
  // Counts one such pair.
  void AddAlready(const Key& from, const Key& to);
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_WORKER_COUNTS_H_
