// PoolControl: the state that the tasks of one worker pool share so that
// they stop together. Workers take pairs through Next, which ends early
// once the context is done, a task met a full disk or a sync failed; the
// task then finishes the pair in hand, makes its work durable, and calls
// Drain so that a producer blocked on the queue can go on.
//
// Safe for concurrent use by the tasks of its pool.
#ifndef NOLT_MIGRATION_MOVE_POOL_CONTROL_H_
#define NOLT_MIGRATION_MOVE_POOL_CONTROL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "migration/move/sync_failure.h"

namespace nolt::migration {

class PoolControl {
 public:
  // `ctx` may be null (never cancelled); `on_progress` may be empty.
  PoolControl(ContextPtr ctx, std::function<void(uint64_t)> on_progress)
      : ctx_(std::move(ctx)), on_progress_(std::move(on_progress)) {}
  PoolControl(const PoolControl&) = delete;
  PoolControl& operator=(const PoolControl&) = delete;

  // The next pair (or batch) of `q`; nullopt at the end of the queue or
  // when the pool stops (then StoppedEarly() is true).
  template <typename T>
  std::optional<T> Next(Channel<T>* q) {
    if (Stopping()) {
      stopped_early_.store(true, std::memory_order_release);
      return std::nullopt;
    }
    std::optional<T> item = q->Recv(ctx_.get());
    if (!item && ctx_ != nullptr && ctx_->Done()) {
      stopped_early_.store(true, std::memory_order_release);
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
    if (!stop_disk_full_.load(std::memory_order_acquire) && !sync_failure_.failed()) return;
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
  SyncFailure* sync_failure() { return &sync_failure_; }

  // Tells the pool's progress callback about `n` more pairs handled.
  void Progress(uint64_t n) const {
    if (on_progress_ && n > 0) on_progress_(n);
  }

  Context* ctx() const { return ctx_.get(); }
  bool StoppedEarly() const { return stopped_early_.load(std::memory_order_acquire); }

  // The pool's error for `failed` counted failures: the disk-full error,
  // the failed sync's (wrapping ErrSyncFailed), ErrWorkersFailed (when
  // `failed` > 0) and the context's error (when a task stopped for it),
  // joined; empty when none of them happened.
  Error Outcome(uint64_t failed) const;

 private:
  const ContextPtr ctx_;
  const std::function<void(uint64_t)> on_progress_;
  std::atomic<bool> stop_disk_full_{false};
  std::atomic<bool> stopped_early_{false};
  mutable std::mutex mu_;
  Error disk_full_;  // guarded by mu_
  SyncFailure sync_failure_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_POOL_CONTROL_H_
