// The key pair that the migration's worker pools move, and the batches in
// which pairs travel between the replay's tasks. Plain values.
#ifndef NOLT_MIGRATION_MOVE_SWAP_H_
#define NOLT_MIGRATION_MOVE_SWAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "datastore/key.h"

namespace nolt::migration {

// One key pair. Forward: the value moves from old_key to new_key. Reverse:
// it is copied from new_key to old_key.
struct Swap {
  Key old_key;
  Key new_key;
  // Where the pair comes from in a list read twice (the backup file's
  // non-empty lines, from 1), for the forward run's second pass; 0: not
  // from such a list.
  uint64_t line = 0;
};

// Pairs travel between the replay's tasks in batches, so that a queue's
// lock and wake-up are paid once a batch rather than once a pair.
using SwapBatch = std::vector<Swap>;
// Pairs in a full batch.
inline constexpr size_t kSwapBatch = 256;
// Batches a queue of them holds: about as many pairs as a pair queue.
inline constexpr size_t kBatchQueueSize = 8;

// Moves the pairs of `in` onto `out` in batches of up to kSwapBatch (what
// is queued already joins the first pair without waiting) until `in` ends
// or `ctx` is done; does not close `out`.
void BatchPairs(Channel<Swap>* in, Channel<SwapBatch>* out, Context* ctx);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_SWAP_H_
