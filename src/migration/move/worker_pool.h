// WorkerPool: runs the worker pools of the migration: the workers that
// move values to their new keys (forward) or copy them back (reverse).
//
// A pool of options.workers tasks drains a queue of Swap pairs. Each task
// runs either the generic worker (generic_worker.h: Get, batched Put, sync,
// then delete) or, on the usual flat-file block store, the direct path
// (fastpath.h: hard links inside the store's directory). Whatever the
// kind, a pool returns only after every change its tasks made is durable,
// so that the caller may write the new version right after it.
//
// Stopping: when options.ctx is done, or when a task meets a full disk or
// a failed sync, the tasks stop taking pairs, finish the pair in hand,
// make their work durable (after a failed sync: remove no old name or key)
// and return; the pool's error then says why (ctx->Err(), ErrDiskFull,
// ErrSyncFailed). The producer of the queue must give up by itself once
// the context is done (send with it); after a full disk the pool drops the
// remaining pairs until the queue is closed, so the producer is never left
// blocked.
//
// A WorkerPool is read-only while its pools run and may be shared by their
// tasks.
#ifndef NOLT_MIGRATION_MOVE_WORKER_POOL_H_
#define NOLT_MIGRATION_MOVE_WORKER_POOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "migration/common/errors.h"
#include "migration/move/move_options.h"
#include "migration/move/pool_control.h"
#include "migration/move/swap.h"
#include "migration/move/worker_counts.h"

namespace nolt::migration {

class FlatFSWorker;
class PairRouter;
class RemovalMarks;

struct WorkerPool {
  std::shared_ptr<Batching> store;
  MoveOptions options = {};
  // Forward on the direct path: when set, the pool only gives block files
  // their new names and marks here (by Swap::line) the pairs whose old
  // names RemoveOldNames is to remove after it; the pairs must come from a
  // list that can be read again. Null: old names are removed group by
  // group (block_mover.h).
  RemovalMarks* removals = nullptr;

  using Job = std::function<WorkerCounts()>;

  // Runs `job` on `n` tasks; returns the sum of the handled counts, and
  // ErrWorkersFailed when any task counted a failure.
  Error RunWorkers(int64_t n, const Job& job, uint64_t* total) const;
  // The same, with every count summed into `*totals`.
  Error RunWorkers(int64_t n, const Job& job, WorkerCounts* totals) const;

  // The forward and reverse pools over `swaps`. `*totals` gets the summed
  // counts; the uint64_t forms give the handled total only. Return only
  // after every change made is durable. The error joins what happened:
  // ErrDiskFull, ErrWorkersFailed (some failure was counted and printed),
  // the context's error (stopped before the queue's end), ErrSyncFailed (a
  // sync failed: nothing was removed after it); what was done stays done,
  // durably, in every case but the last. Revert first removes the
  // temporary names an interrupted run left.
  Error Run(Channel<Swap>* swaps, WorkerCounts* totals) const;
  Error Revert(Channel<Swap>* swaps, WorkerCounts* totals) const;
  Error Run(Channel<Swap>* swaps, uint64_t* total) const;
  Error Revert(Channel<Swap>* swaps, uint64_t* total) const;
  // The same pools over a queue of batches (the replay's form: no pair
  // goes through a queue on its own).
  Error RunBatches(Channel<SwapBatch>* swaps, WorkerCounts* totals) const;
  Error RevertBatches(Channel<SwapBatch>* swaps, WorkerCounts* totals) const;
  // The second pass of a forward run with removals: removes the old name
  // of every pair of `swaps` (the marked pairs of the list, read again),
  // then makes the removals durable with one barrier. `*totals` counts
  // only failures (each printed as the pair's; the block stays under both
  // names). Errors as for Run. Does nothing off the direct path.
  Error RemoveOldNames(Channel<SwapBatch>* swaps, WorkerCounts* totals) const;

 private:
  // Tasks per pool: options.workers, at least 1.
  size_t Workers() const;
  Error RunPool(Channel<SwapBatch>* swaps, bool reverse, WorkerCounts* totals) const;
  // The generic workers of a pool, sharing the one queue.
  Error RunGeneric(Channel<SwapBatch>* swaps, bool reverse, WorkerCounts* totals) const;
  // A pool over single pairs, gathered into batches by a feeder task.
  Error RunUnbatched(Channel<Swap>* swaps, bool reverse, WorkerCounts* totals) const;
  // On the usual flat-file block store: removes the movers' temporary names
  // that an interrupted run left (block_mover.h). On failure nothing is
  // moved: the queue is drained and the failure returned.
  Error ClearTempNames(Channel<SwapBatch>* swaps) const;
  // Runs `run` for each of `workers` on a task of its own, over the pairs
  // of `swaps` routed by `router`; returns the summed counts.
  WorkerCounts RunDirect(
      Channel<SwapBatch>* swaps, PoolControl* control, PairRouter* router,
      const std::vector<std::unique_ptr<FlatFSWorker>>& workers,
      const std::function<WorkerCounts(FlatFSWorker*, Channel<SwapBatch>*)>& run) const;
  // The pool's one barrier over the block files' changes of `workers`,
  // whose tasks have ended; prints its failure, and returns the failures
  // to count (0 or 1).
  uint64_t PoolBarrier(PoolControl* control,
                       const std::vector<std::unique_ptr<FlatFSWorker>>& workers) const;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_WORKER_POOL_H_
