#include "migration/move/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/filesystem.h"
#include "base/task_group.h"
#include "migration/common/usual_blockstore.h"
#include "migration/move/fastpath.h"
#include "migration/move/generic_worker.h"
#include "migration/move/pair_router.h"
#include "migration/move/removal_marks.h"
#include "migration/move/shared_barrier.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

Error WorkerPool::RunWorkers(int64_t n, const Job& job, uint64_t* total) const {
  WorkerCounts totals;
  Error err = RunWorkers(n, job, &totals);
  *total = totals.handled;
  return err;
}

namespace {

// Starts `task(i)` on `n` tasks of `tasks` (i from 0); returns how many
// could be started. One that cannot (out of threads) is printed and counted
// in `*failed`; the tasks already running then do the work.
size_t StartTasks(TaskGroup* tasks, size_t n, const std::function<void(size_t)>& task,
                  std::mutex* mu, uint64_t* failed) {
  size_t started = 0;
  for (; started < n; started++) {
    try {
      tasks->Go([task, started] { task(started); });
    } catch (const std::system_error& e) {
      stump::PrintError(Errorf("starting worker %d: %s", started + 1, e.what()));
      std::lock_guard<std::mutex> l(*mu);
      (*failed)++;
      break;
    }
  }
  return started;
}

}  // namespace

Error WorkerPool::RunWorkers(int64_t n, const Job& job, WorkerCounts* totals) const {
  std::mutex mu;
  WorkerCounts sum;
  auto task = [&](size_t) {
    WorkerCounts c = job();
    std::lock_guard<std::mutex> l(mu);
    sum.Add(std::move(c));
  };
  {
    TaskGroup tasks;
    const size_t started = StartTasks(&tasks, n < 0 ? 0 : static_cast<size_t>(n), task, &mu,
                                      &sum.failed);
    // Someone has to drain the queue, or its producer would wait forever.
    if (started == 0) task(0);
    (void)tasks.Wait();  // workers count their failures in `failed`
  }
  *totals = std::move(sum);
  if (totals->failed > 0) return ErrWorkersFailed;
  return Error();
}

Error WorkerPool::Run(Channel<Swap>* swaps, WorkerCounts* totals) const {
  return RunUnbatched(swaps, /*reverse=*/false, totals);
}

Error WorkerPool::Revert(Channel<Swap>* swaps, WorkerCounts* totals) const {
  return RunUnbatched(swaps, /*reverse=*/true, totals);
}

Error WorkerPool::RunBatches(Channel<SwapBatch>* swaps, WorkerCounts* totals) const {
  return RunPool(swaps, /*reverse=*/false, totals);
}

Error WorkerPool::RevertBatches(Channel<SwapBatch>* swaps, WorkerCounts* totals) const {
  return RunPool(swaps, /*reverse=*/true, totals);
}

Error WorkerPool::RunUnbatched(Channel<Swap>* swaps, bool reverse, WorkerCounts* totals) const {
  Channel<SwapBatch> batches(kBatchQueueSize);
  TaskGroup feeder;
  try {
    feeder.Go([&] {
      BatchPairs(swaps, &batches, options.ctx.get());
      batches.Close();
    });
  } catch (const std::system_error& e) {
    // Nothing can move the pairs: take them off the producer's hands.
    stump::PrintError(Errorf("starting worker %d: %s", 1, e.what()));
    while (swaps->Recv(options.ctx.get())) {
    }
    *totals = WorkerCounts{};
    totals->failed = 1;
    return ErrWorkersFailed;
  }
  Error err = RunPool(&batches, reverse, totals);
  // After a full disk the pool drained the batches to their end; when
  // cancelled the feeder gives up by itself.
  (void)feeder.Wait();  // the feeder has no failure of its own
  return err;
}

Error WorkerPool::Run(Channel<Swap>* swaps, uint64_t* total) const {
  WorkerCounts totals;
  Error err = Run(swaps, &totals);
  *total = totals.handled;
  return err;
}

Error WorkerPool::Revert(Channel<Swap>* swaps, uint64_t* total) const {
  WorkerCounts totals;
  Error err = Revert(swaps, &totals);
  *total = totals.handled;
  return err;
}

size_t WorkerPool::Workers() const { return options.workers < 1 ? 1 : options.workers; }

Error WorkerPool::ClearTempNames(Channel<SwapBatch>* swaps) const {
  FlatFSBlockstore flat;
  if (!IsUsualBlockstore(store, &flat)) return Error();
  FileSystem& fs = options.fs != nullptr ? *options.fs : PosixFileSystem();
  uint64_t removed = 0;
  Error err = RemoveTempNames(fs, flat.root, Workers(), &removed);
  if (removed > 0) {
    stump::Print("removed %d temporary names that an interrupted run left in %s", removed,
                 flat.root);
  }
  if (!err) return Error();
  // Nothing is moved: the producer must not be left blocked on the queue.
  while (swaps->Recv(options.ctx.get())) {
  }
  return Errorf("removing the temporary names that an interrupted run left in %s: %w", flat.root,
                err);
}

Error WorkerPool::RunGeneric(Channel<SwapBatch>* swaps, bool reverse,
                             WorkerCounts* totals) const {
  PoolControl control(options.ctx, options.on_progress);
  (void)RunWorkers(static_cast<int64_t>(Workers()), [&] {
    SwapWorker w(store, &control, options.sync_size);
    while (std::optional<SwapBatch> batch = control.Next(swaps)) {
      for (const Swap& pair : *batch) {
        // Stopping: the pairs not begun are left for a rerun.
        if (control.Stopping()) break;
        w.Handle(pair, reverse);
      }
    }
    w.Finish();
    control.Drain(swaps);
    return std::move(w.counts());
  }, totals);  // the failures are in totals->failed, which Outcome joins
  return control.Outcome(totals->failed);
}

Error WorkerPool::RunPool(Channel<SwapBatch>* swaps, bool reverse, WorkerCounts* totals) const {
  // Only a reverse run makes temporary names, and a reverse run that was
  // stopped leaves version 12: the next run that can meet its names is a
  // reverse run. They go before anything is moved, whichever path moves.
  if (reverse) {
    if (Error err = ClearTempNames(swaps); err) return err;
  }
  FlatFSBlockstore flat;
  if (!options.direct_path || !IsUsualBlockstore(store, &flat)) {
    return RunGeneric(swaps, reverse, totals);
  }
  // The direct path: every worker owns the shard directories routed to it.
  PoolControl control(options.ctx, options.on_progress);
  FileSystem& fs = options.fs != nullptr ? *options.fs : PosixFileSystem();
  const size_t n = Workers();
  PairRouter router(n, flat.shard_id, reverse);
  LinkSupport links;
  // The pool's group is shared out: each mover holds at most its part.
  // Movers whose groups fill at about the same time share one syncfs.
  SharedBarrier barrier;
  MoverOptions each = options.mover;
  each.group = std::max<size_t>(1, options.mover.group / n);
  if (each.shared == nullptr) each.shared = &barrier;
  // Reverse, and forward in two passes, the block files' changes wait for
  // one barrier of the pool after every task has ended.
  RemovalMarks* const marks = reverse ? nullptr : removals;
  const bool pool_barrier = reverse || marks != nullptr;
  std::vector<std::unique_ptr<FlatFSWorker>> workers;
  for (size_t i = 0; i < n; i++) {
    workers.push_back(std::make_unique<FlatFSWorker>(flat, fs, each, &links, store, &control,
                                                     options.sync_size, marks));
  }
  WorkerCounts sum = RunDirect(swaps, &control, &router, workers, [&](FlatFSWorker* w,
                                                                      Channel<SwapBatch>* q) {
    return w->Run(q, reverse);
  });
  if (pool_barrier) sum.failed += PoolBarrier(&control, workers);
  // The store hears of the copies once they are durable.
  for (auto& w : workers) w->FlushAccounting();
  *totals = std::move(sum);
  return control.Outcome(totals->failed);
}

WorkerCounts WorkerPool::RunDirect(
    Channel<SwapBatch>* swaps, PoolControl* control, PairRouter* router,
    const std::vector<std::unique_ptr<FlatFSWorker>>& workers,
    const std::function<WorkerCounts(FlatFSWorker*, Channel<SwapBatch>*)>& run) const {
  std::mutex mu;
  WorkerCounts sum;
  auto worker = [&](size_t i, Channel<SwapBatch>* queue) {
    WorkerCounts c = run(workers[i].get(), queue);
    std::lock_guard<std::mutex> l(mu);
    sum.Add(std::move(c));
  };
  TaskGroup tasks;
  const size_t started = StartTasks(
      &tasks, workers.size(), [&](size_t i) { worker(i, router->queue(i)); }, &mu, &sum.failed);
  if (started == 0) {
    // No task could be started: one worker on this thread, unrouted.
    worker(0, swaps);
  } else {
    router->Run(swaps, control, started);
  }
  // Wait joins every task; their own failures are in their counts.
  (void)tasks.Wait();
  return sum;
}

uint64_t WorkerPool::PoolBarrier(PoolControl* control,
                                 const std::vector<std::unique_ptr<FlatFSWorker>>& workers) const {
  std::vector<BlockMover*> movers;
  for (const auto& w : workers) movers.push_back(w->mover());
  Error err = BlockMover::SyncAll(movers);
  if (!err) return 0;
  control->SyncFailed(err);
  // A full disk is the run's line; a barrier skipped after another's
  // failure says nothing new.
  if (!control->DiskFull(err) && !Is(err, ErrSyncSkipped)) stump::PrintError(err);
  return 1;
}

Error WorkerPool::RemoveOldNames(Channel<SwapBatch>* swaps, WorkerCounts* totals) const {
  *totals = WorkerCounts{};
  PoolControl control(options.ctx, nullptr);
  FlatFSBlockstore flat;
  if (!options.direct_path || !IsUsualBlockstore(store, &flat)) {
    // Only the direct path marks pairs: nothing to remove.
    while (swaps->Recv(options.ctx.get())) {
    }
    return Error();
  }
  FileSystem& fs = options.fs != nullptr ? *options.fs : PosixFileSystem();
  const size_t n = Workers();
  // Routed by the old names' shard directories: those are written now.
  PairRouter router(n, flat.shard_id, /*reverse=*/true);
  LinkSupport links;
  MoverOptions each = options.mover;
  each.shared = nullptr;
  std::vector<std::unique_ptr<FlatFSWorker>> workers;
  for (size_t i = 0; i < n; i++) {
    workers.push_back(std::make_unique<FlatFSWorker>(flat, fs, each, &links, store, &control,
                                                     options.sync_size));
  }
  WorkerCounts sum = RunDirect(swaps, &control, &router, workers,
                               [](FlatFSWorker* w, Channel<SwapBatch>* q) {
                                 return w->RunRemovals(q);
                               });
  sum.failed += PoolBarrier(&control, workers);
  *totals = std::move(sum);
  return control.Outcome(totals->failed);
}

}  // namespace nolt::migration
