// The direct path for the usual block store: when the stack is a mount
// datastore with two mounts whose "/blocks" mount is the measuring wrapper
// over a flat-file store, workers give block files their new names inside
// the store's directory (block_mover.h) instead of copying values through
// the datastore: forward by a link and the unlink of the old name, reverse
// by a link that keeps both names.
//
// The pool (WorkerPool) tests the stack once with IsUsualBlockstore
// (common/usual_blockstore.h) and, when it fits, routes the pairs
// (pair_router.h) so that each FlatFSWorker owns the shard directories it
// writes into. Pairs outside "/blocks" go through the worker's generic
// logic (generic_worker.h).
//
// A FlatFSWorker belongs to one task.
#ifndef NOLT_MIGRATION_MOVE_FASTPATH_H_
#define NOLT_MIGRATION_MOVE_FASTPATH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "migration/move/block_mover.h"
#include "migration/move/generic_worker.h"
#include "migration/move/removal_marks.h"
#include "migration/common/usual_blockstore.h"
#include "migration/move/pool_control.h"
#include "migration/move/swap.h"
#include "migration/move/worker_counts.h"

namespace nolt {
class FileSystem;
}

namespace nolt::migration {

// One direct-path task. Prints and counts like the generic worker. Forward,
// its block moves print "Migration worker has moved ..." every 10000 files
// and at the end (counted when the new name is made); reverse, its copies
// count in the generic worker's sync lines, which read as those of a
// generic reverse run.
class FlatFSWorker {
 public:
  // Everything given outlives the worker. `sync_size`: the generic
  // worker's (generic_worker.h). `removals`: forward in two passes
  // (block_mover.h), the pool's marks of the pairs whose old names the
  // second pass removes (by their line); null: old names are removed group
  // by group.
  FlatFSWorker(const FlatFSBlockstore& flat, FileSystem& fs, MoverOptions options,
               LinkSupport* links, std::shared_ptr<Batching> store, PoolControl* control,
               uint64_t sync_size, RemovalMarks* removals = nullptr);
  FlatFSWorker(const FlatFSWorker&) = delete;
  FlatFSWorker& operator=(const FlatFSWorker&) = delete;

  // Drains `swaps` until it ends or the pool stops; then makes the generic
  // worker's changes durable (its final syncs) and, forward group by group,
  // the mover's (its barrier and the last unlinks). Reverse and forward in
  // two passes, the block files' changes wait for the pool's barrier
  // (BlockMover::SyncAll over mover()). Returns files moved plus generic
  // swaps as handled, and the failures.
  WorkerCounts Run(Channel<SwapBatch>* swaps, bool reverse);
  // The second pass: removes the old name of every block pair of `swaps`
  // (marked in the first), until it ends or the pool stops. Counts only
  // failures, each printed as the pair's; the pool's barrier follows.
  WorkerCounts RunRemovals(Channel<SwapBatch>* swaps);

  BlockMover* mover() { return &mover_; }
  // Tells the store what the copies added; after the pool's barrier, so
  // that the store's own sync finds those directories durable already.
  void FlushAccounting();

 private:
  void Handle(const Swap& pair, bool reverse);
  void Move(const Swap& pair);
  void Copy(const Swap& pair);
  // What became of a pair whose block file the mover handled.
  enum class Outcome { kDone, kAlready, kMissing, kFailed };
  // From the mover's result; a missing source is looked into (the target
  // there: moved before). `*err` becomes the failure to report.
  Outcome Classify(Error* err, const std::string& to_file);
  // Prints and counts the outcome of (read key, written key).
  void Settle(const Key& from, const Key& to, Error err, const std::string& to_file,
              bool reverse);
  // Prints and counts a failed block move or copy.
  void Failed(const Key& from, const Key& to, const Error& err);
  // The mover's barrier failed (or was skipped after the pool's failed
  // sync): stops the pool, printing the failure itself.
  void BarrierFailed(const Error& err);
  // The mover could not remove an old name: the pair counts as failed.
  void UnlinkFailed(const std::string& from, const std::string& to, const Error& err);
  void Progress(uint64_t since_last);

  const FlatFSBlockstore& flat_;
  BlockMover mover_;
  SwapWorker generic_;
  PoolControl* control_;
  RemovalMarks* const removals_;
  uint64_t moved_ = 0;
  uint64_t failed_ = 0;
  WorkerCounts counts_;
  // Paths reused from pair to pair.
  std::string old_dir_, old_file_, new_dir_, new_file_;
  // What the copies added since FlushAccounting: bytes, and the shard
  // directories they went into.
  int64_t added_bytes_ = 0;
  std::unordered_set<std::string> added_dirs_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_FASTPATH_H_
