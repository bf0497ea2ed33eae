// SwapWorker: the generic worker of one pool task. It moves (forward) or
// copies (reverse) values through the datastore: Get the read key, Put the
// value under the written key, and delete the read key (forward only) once
// its copy is durable.
//
// Writes go through the store's Batch where it has one. The puts of a task
// collect in its batch; at every sync point (MoveOptions::sync_size bytes written, and
// the two final syncs) the batch is committed, the store is synced (the
// sync line is printed), and only then are the pending old keys deleted:
// in the next batch of puts, which they join, so that a store whose
// commits are synced writes once per batch; at the end as a batch of
// their own. A batch is also committed, without a sync line, when it holds
// kMaxBatchKeys keys or kMaxBatchBytes bytes of values; and the pending
// old keys are synced and deleted, also without a line, once there are
// kMaxPendingDeletes of them. Memory stays bounded whatever the value
// sizes (one value plus at most kMaxBatchBytes in the batch, and the keys).
//
// A failed commit counts a failure for every pair of that batch; their old
// keys are kept, and the old keys that rode along wait for the next
// deletion. Stores without batches get one Put per pair, as before.
//
// Not safe for concurrent use: each task has its own SwapWorker.
#ifndef NOLT_MIGRATION_MOVE_GENERIC_WORKER_H_
#define NOLT_MIGRATION_MOVE_GENERIC_WORKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "migration/move/pool_control.h"
#include "migration/move/swap.h"
#include "migration/move/worker_counts.h"

namespace nolt::migration {

// Bounds of one batch of puts, and of the old keys waiting for deletion.
// With 8 workers the batches hold at most 32 MiB of values together.
inline constexpr size_t kMaxBatchKeys = 4096;
inline constexpr uint64_t kMaxBatchBytes = 4u << 20;  // 4 MiB
inline constexpr size_t kMaxPendingDeletes = 4096;

class SwapWorker {
 public:
  // `control` outlives the worker. A sync point comes after every
  // `sync_size` bytes of values written (at least 1).
  SwapWorker(std::shared_ptr<Batching> store, PoolControl* control, uint64_t sync_size);
  SwapWorker(const SwapWorker&) = delete;
  SwapWorker& operator=(const SwapWorker&) = delete;

  // One pair: reads `from`, writes its value to `to`, prints what happened
  // and counts it. Forward reads old_key and writes new_key; reverse the
  // other way round and keeps the read key.
  void Handle(const Swap& pair, bool reverse);
  // The two final syncs, with their messages; after them every change of
  // this worker is durable (unless one failed, which is counted).
  void Finish();

  // Counts `n` values copied outside the datastore (the direct path's
  // reverse copies) as this worker's, for its sync lines and its total.
  void AddCopied(uint64_t n) { swapped_ += n; }

  // Handled, failed, already.
  WorkerCounts& counts() { return counts_; }
  uint64_t swapped() const { return swapped_; }

 private:
  // Writes `value` under `to`; `from` is deleted after the next sync unless
  // `keep`. Commits, syncs and deletes when a bound is reached.
  Error WriteValue(const Key& from, const Key& to, std::string_view value, bool keep);
  // Commits the open batch of puts. A failure counts every pair in it.
  Error Commit();
  // Commits, syncs (printing the line when `print`), then deletes the
  // pending old keys, in the next batch when `fold`; a failed sync deletes
  // nothing, a failed delete keeps the whole list for the next call.
  Error SyncAndDelete(bool print, bool fold);
  // After a sync: the pending old keys join a new batch (deleted with its
  // commit), or are deleted now where there is no batch for them.
  Error FoldPending();
  // Prints the sync line and syncs the whole store.
  Error SyncStore(bool print = true);
  // What a sync or a commit answers after a failed sync of the pool.
  Error SkippedSync() const;
  Error DeletePending();

  std::shared_ptr<Batching> store_;
  PoolControl* control_;
  const uint64_t sync_size_;

  uint64_t swapped_ = 0;
  uint64_t cur_sync_size_ = 0;
  WorkerCounts counts_;

  bool batching_ = true;  // until the store refuses a batch
  std::unique_ptr<nolt::Batch> batch_;
  uint64_t batch_bytes_ = 0;
  // The pairs in the open batch (read key, written key), and whether the
  // read key is to be deleted.
  struct Pending {
    Swap pair;
    bool remove;
  };
  std::vector<Pending> in_batch_;
  // Old keys whose copies are committed, waiting for the next sync.
  std::vector<Key> to_delete_;
  // Old keys whose copies are synced, deleted by the open batch's commit.
  std::vector<Key> folded_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_GENERIC_WORKER_H_
