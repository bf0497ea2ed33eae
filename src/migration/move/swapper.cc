#include "migration/move/swapper.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/filesystem.h"
#include "base/task_group.h"
#include "migration/move/fastpath.h"
#include "migration/move/generic_worker.h"
#include "migration/move/pair_router.h"
#include "migration/move/shared_barrier.h"
#include "migration/run/tuning.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

Error CidSwapper::runWorkers(int64_t n, const Job& job, uint64_t* total) const {
  WorkerCounts totals;
  Error err = runWorkers(n, job, &totals);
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

Error CidSwapper::runWorkers(int64_t n, const Job& job, WorkerCounts* totals) const {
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

Error CidSwapper::Run(Channel<Swap>* swaps, WorkerCounts* totals) const {
  return unbatched(swaps, /*reverse=*/false, totals);
}

Error CidSwapper::Revert(Channel<Swap>* swaps, WorkerCounts* totals) const {
  return unbatched(swaps, /*reverse=*/true, totals);
}

Error CidSwapper::RunBatches(Channel<SwapBatch>* swaps, WorkerCounts* totals) const {
  return pool(swaps, /*reverse=*/false, totals);
}

Error CidSwapper::RevertBatches(Channel<SwapBatch>* swaps, WorkerCounts* totals) const {
  return pool(swaps, /*reverse=*/true, totals);
}

Error CidSwapper::unbatched(Channel<Swap>* swaps, bool reverse, WorkerCounts* totals) const {
  Channel<SwapBatch> batches(kBatchQueueSize);
  TaskGroup feeder;
  try {
    feeder.Go([&] {
      BatchPairs(swaps, &batches, Ctx.get());
      batches.Close();
    });
  } catch (const std::system_error& e) {
    // Nothing can move the pairs: take them off the producer's hands.
    stump::PrintError(Errorf("starting worker %d: %s", 1, e.what()));
    while (swaps->Recv(Ctx.get())) {
    }
    *totals = WorkerCounts{};
    totals->failed = 1;
    return ErrWorkersFailed;
  }
  Error err = pool(&batches, reverse, totals);
  // After a full disk the pool drained the batches to their end; when
  // cancelled the feeder gives up by itself.
  (void)feeder.Wait();  // the feeder has no failure of its own
  return err;
}

Error CidSwapper::Run(Channel<Swap>* swaps, uint64_t* total) const {
  WorkerCounts totals;
  Error err = Run(swaps, &totals);
  *total = totals.handled;
  return err;
}

Error CidSwapper::Revert(Channel<Swap>* swaps, uint64_t* total) const {
  WorkerCounts totals;
  Error err = Revert(swaps, &totals);
  *total = totals.handled;
  return err;
}

Error CidSwapper::removeTempNames(Channel<SwapBatch>* swaps) const {
  FlatFSBlockstore flat;
  if (IsBasicFlatFSBlockstore(Store, &flat)) return Error();
  FileSystem& fs = Fs != nullptr ? *Fs : PosixFileSystem();
  uint64_t removed = 0;
  Error err = RemoveTempNames(fs, flat.root, NWorkers < 1 ? 1 : static_cast<size_t>(NWorkers),
                              &removed);
  if (removed > 0) {
    stump::Print("removed %d temporary names that an interrupted run left in %s", removed,
                 flat.root);
  }
  if (!err) return Error();
  // Nothing is moved: the producer must not be left blocked on the queue.
  while (swaps->Recv(Ctx.get())) {
  }
  return Errorf("removing the temporary names that an interrupted run left in %s: %w", flat.root,
                err);
}

Error CidSwapper::pool(Channel<SwapBatch>* swaps, bool reverse, WorkerCounts* totals) const {
  // Only a reverse run makes temporary names, and a reverse run that was
  // stopped leaves version 12: the next run that can meet its names is a
  // reverse run. They go before anything is moved, whichever path moves.
  if (reverse) {
    if (Error err = removeTempNames(swaps); err) return err;
  }
  PoolControl control(Ctx, OnProgress);
  FlatFSBlockstore flat;
  if (!EnableFastPath || IsBasicFlatFSBlockstore(Store, &flat)) {
    // The generic workers share the one queue.
    (void)runWorkers(NWorkers, [&] {
      SwapWorker w(Store, Prefix, &control, SwapCh);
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
    }, totals);
    return control.Outcome(totals->failed);
  }

  // The direct path: every worker owns the shard directories routed to it.
  FileSystem& fs = Fs != nullptr ? *Fs : PosixFileSystem();
  const size_t n = NWorkers < 1 ? 1 : static_cast<size_t>(NWorkers);
  PairRouter router(n, flat.shardId, reverse);
  LinkSupport links;
  // The pool's group is shared out: each mover holds at most its part.
  // Movers whose groups fill at about the same time share one syncfs.
  SharedBarrier barrier;
  MoverOptions each = Mover;
  each.group = std::max<size_t>(1, Mover.group / n);
  if (each.shared == nullptr) each.shared = &barrier;
  std::mutex mu;
  WorkerCounts sum;
  auto worker = [&](Channel<SwapBatch>* queue) {
    FlatFSWorker w(flat, fs, each, &links, Store, Prefix, &control, SwapCh);
    WorkerCounts c = w.Run(queue, reverse);
    std::lock_guard<std::mutex> l(mu);
    sum.Add(std::move(c));
  };
  {
    TaskGroup tasks;
    const size_t started =
        StartTasks(&tasks, n, [&](size_t i) { worker(router.queue(i)); }, &mu, &sum.failed);
    if (started == 0) {
      // No task could be started: one worker on this thread, unrouted.
      worker(swaps);
    } else {
      router.Run(swaps, &control, started);
    }
    // Wait joins every task; their own failures are in their counts.
    (void)tasks.Wait();
  }
  *totals = std::move(sum);
  return control.Outcome(totals->failed);
}

}  // namespace nolt::migration
