// What the migration's worker pools share: the key pair they move, what a
// worker task reports, the pool's errors, and PoolControl, the state that
// the tasks of one pool use to stop together.
//
// Swap and WorkerCounts are plain values. PoolControl is safe for
// concurrent use by the tasks of its pool.
#ifndef NOLT_MIGRATION_MOVE_SWAP_H_
#define NOLT_MIGRATION_MOVE_SWAP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "datastore/key.h"

namespace nolt::migration {

// One key pair. Forward: the value moves from Old to New. Reverse: it is
// copied from New to Old.
struct Swap {
  Key Old;
  Key New;
  // Where the pair comes from in a list read twice (the backup file's
  // non-empty lines, from 1), for the forward run's second pass; 0: not
  // from such a list.
  uint64_t Line = 0;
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

// "errors happened during the migration. Consider running it again":
// some pair, sync or delete failed (each was printed when it happened).
extern const Error ErrWorkersFailed;
// "the disk is full". A pool that met "no space left on device" returns an
// error wrapping it (its text names the first failure); the pool's other
// tasks stopped taking pairs when it happened.
extern const Error ErrDiskFull;
// "a sync failed". A pool in which a barrier of the direct path or a
// store's Sync failed returns an error wrapping it (its text names the
// first such failure); no old name or key was removed after it.
extern const Error ErrSyncFailed;
// "not synced after a failed sync": what a task's sync or barrier gives
// once a sync of its pool has failed (it is ErrSyncFailed too). The
// failure itself was printed when it happened; this one is not.
extern const Error ErrSyncSkipped;

// How many of the pairs that an earlier run had moved a pool keeps for
// listing; only their number is kept beyond that.
inline constexpr size_t kMaxAlreadyListed = 1000;

// What one worker task (and, summed, a pool) reports.
struct WorkerCounts {
  // Pairs (or keys) handled successfully.
  uint64_t handled = 0;
  // Failures, each printed when it happened.
  uint64_t failed = 0;
  // Pairs whose read key was missing while the written key holds a value:
  // an earlier run moved them. Neither handled nor failed, and not printed.
  uint64_t already = 0;
  // The first kMaxAlreadyListed of those pairs, as (read key, written key).
  std::vector<Swap> alreadyPairs = {};

  // Adds `other`'s counts; keeps at most kMaxAlreadyListed pairs.
  void Add(WorkerCounts other);
  // Counts one such pair.
  void AddAlready(const Key& from, const Key& to);
};

// Prints the "could not swap ... Could not find ..." line of a pair whose
// read key is missing. Without a cause it is the generic worker's text
// ("... in the backup file. Skipping."); with one, the failure's text
// follows "backup file" as the direct path prints it.
void ReportMissing(const Key& from, const Key& to, const Error& cause = Error());

// The first failed sync of a pool: a barrier of the direct path, a store's
// Sync on the generic path. After a write-back error the kernel may have
// dropped what it could not write, and a later sync that succeeds proves
// nothing about it: once one failed, no task of the pool removes an old
// name or key. Safe for concurrent use.
class SyncFailure {
 public:
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Records `err` unless a failure is recorded already; true when it was
  // the first.
  bool Record(const Error& err);
  // The first failure recorded; empty when none.
  Error first() const;

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  Error first_;  // guarded by mu_
};

// The state that the tasks of one pool share. Workers take pairs through
// Next, which ends early once the context is done, a task met a full disk
// or a sync failed; the task then finishes the pair in hand, makes its work durable,
// and calls Drain so that a producer blocked on the queue can go on.
class PoolControl {
 public:
  // `ctx` may be null (never cancelled); `on_progress` may be empty.
  PoolControl(ContextPtr ctx, std::function<void(uint64_t)> on_progress)
      : ctx_(std::move(ctx)), onProgress_(std::move(on_progress)) {}
  PoolControl(const PoolControl&) = delete;
  PoolControl& operator=(const PoolControl&) = delete;

  // The next pair (or batch) of `q`; nullopt at the end of the queue or
  // when the pool stops (then StoppedEarly() is true).
  template <typename T>
  std::optional<T> Next(Channel<T>* q) {
    if (Stopping()) {
      stoppedEarly_.store(true, std::memory_order_release);
      return std::nullopt;
    }
    std::optional<T> item = q->Recv(ctx_.get());
    if (!item && ctx_ != nullptr && ctx_->Done()) {
      stoppedEarly_.store(true, std::memory_order_release);
    }
    return item;
  }
  // Whether the pool is stopping: context done, disk full or a sync failed.
  bool Stopping() const;
  // After Next returned nullopt: drops the pairs still coming when the pool
  // stopped for a full disk or a failed sync (a cancelled producer gives
  // up by itself).
  template <typename T>
  void Drain(Channel<T>* q) {
    if (!stopDiskFull_.load(std::memory_order_acquire) && !syncFailure_.failed()) return;
    while (q->Recv(ctx_.get())) {
    }
  }

  // Whether `err` is "no space left on device"; the first such error stops
  // the pool. True for it and every later one.
  bool DiskFull(const Error& err);

  // Records a failed sync (`err` is its failure; the caller prints it):
  // the first stops the pool, and every task then keeps its old names and
  // keys. A full disk is also recorded as by DiskFull.
  void SyncFailed(const Error& err);
  // What the direct path's movers share so that none of them removes an old
  // name after another's barrier failed.
  SyncFailure* syncFailure() { return &syncFailure_; }

  // Tells the pool's progress callback about `n` more pairs handled.
  void Progress(uint64_t n) const {
    if (onProgress_ && n > 0) onProgress_(n);
  }

  Context* ctx() const { return ctx_.get(); }
  bool StoppedEarly() const { return stoppedEarly_.load(std::memory_order_acquire); }

  // The pool's error for `failed` counted failures: the disk-full error,
  // the failed sync's (wrapping ErrSyncFailed), ErrWorkersFailed (when
  // `failed` > 0) and the context's error (when a task stopped for it),
  // joined; empty when none of them happened.
  Error Outcome(uint64_t failed) const;

 private:
  const ContextPtr ctx_;
  const std::function<void(uint64_t)> onProgress_;
  std::atomic<bool> stopDiskFull_{false};
  std::atomic<bool> stoppedEarly_{false};
  mutable std::mutex mu_;
  Error diskFull_;  // guarded by mu_
  SyncFailure syncFailure_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_SWAP_H_
