// CidSwapper: runs the worker pools of the migration: the scan that lists
// the version-1 block keys (prepare.cc) and the workers that move values to
// their new keys (forward) or copy them back (reverse).
//
// A Swap is one key pair; a pool of NWorkers tasks drains a queue of them.
// The generic worker (SwapWorker) moves a value with Get and Put, syncs the
// store after every SyncSize bytes, and deletes old keys only after such a
// sync, so that every value exists under at least one of its two keys at
// every moment.
//
// A CidSwapper is read-only while its pools run and may be shared by their
// tasks; each task has its own SwapWorker, which is not safe for concurrent
// use.
#ifndef NOLT_MIGRATION_SWAPPER_H_
#define NOLT_MIGRATION_SWAPPER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "datastore/query/query.h"

namespace nolt::migration {

// One key pair. Forward: the value moves from Old to New. Reverse: it is
// copied from New to Old.
struct Swap {
  Key Old;
  Key New;
};

// "errors happened during the migration. Consider running it again".
extern const Error ErrWorkersFailed;

// What one worker task reports: pairs (or keys) handled, and failures.
struct WorkerCounts {
  uint64_t handled = 0;
  uint64_t failed = 0;
};

// The state of one generic worker task.
class SwapWorker {
 public:
  SwapWorker(std::shared_ptr<Batching> store, Key sync_prefix)
      : store_(std::move(store)), syncPrefix_(std::move(sync_prefix)) {}
  SwapWorker(const SwapWorker&) = delete;
  SwapWorker& operator=(const SwapWorker&) = delete;

  // Reads `from`, writes its value to `to`; unless `keep`, `from` is deleted
  // after the next sync. Syncs (and deletes) once SyncSize bytes were
  // written since the last sync.
  Error swap(const Key& from, const Key& to, bool keep);
  // Syncs, then deletes the pending old keys; a failed sync deletes nothing,
  // a failed delete keeps the whole list for the next call.
  Error syncAndDelete();
  // Prints the sync line and syncs the store below the sync prefix.
  Error sync();

  // One pair as the generic worker handles it: messages, failure count,
  // passing a success on to `pass_on` (when not null).
  void handle(const Swap& pair, bool reverse, Channel<Swap>* pass_on, uint64_t* failed);
  // The two final syncs at the end of the queue, with their messages.
  void finish(uint64_t* failed);

  uint64_t swapped() const { return swapped_; }
  const std::vector<Key>& toDelete() const { return toDelete_; }

 private:
  uint64_t swapped_ = 0;
  uint64_t curSyncSize_ = 0;
  std::shared_ptr<Batching> store_;
  Key syncPrefix_;
  std::vector<Key> toDelete_;
};

struct CidSwapper {
  // The prefix a scan covers and that workers sync; empty when only swapping.
  Key Prefix;
  std::shared_ptr<Batching> Store;
  // When set, every pair handled successfully (or key found) is sent here.
  Channel<Swap>* SwapCh = nullptr;

  using Job = std::function<WorkerCounts()>;

  // Runs `job` on `n` tasks; returns the sum of the handled counts, and
  // ErrWorkersFailed when any task counted a failure.
  Error runWorkers(int64_t n, const Job& job, uint64_t* total) const;

  // The forward and reverse pools over `swaps` (NWorkers tasks each).
  Error Run(Channel<Swap>* swaps, uint64_t* total) const;
  Error Revert(Channel<Swap>* swaps, uint64_t* total) const;

  // One pool task: picks the direct-rename worker (forward only, when
  // enabled and the stack allows it) or the generic one.
  WorkerCounts swapWorker(Channel<Swap>* swaps, bool reverse) const;
  // The generic worker.
  WorkerCounts swapWorkerDS(Channel<Swap>* swaps, bool reverse) const;

  // The scan (prepare.cc): lists the version-1 keys below Prefix into
  // SwapCh; returns their number.
  Error Prepare(uint64_t* count) const;
  // One scan task over the query's result queue.
  WorkerCounts prepareWorker(Channel<query::Result>* results) const;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SWAPPER_H_
