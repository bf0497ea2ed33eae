#include "migration/swapper.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "base/filesystem.h"
#include "base/task_group.h"
#include "migration/fastpath.h"
#include "migration/generic_worker.h"
#include "migration/pair_router.h"
#include "migration/tuning.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

Error CidSwapper::runWorkers(int64_t n, const Job& job, uint64_t* total) const {
  WorkerCounts totals;
  Error err = runWorkers(n, job, &totals);
  *total = totals.handled;
  return err;
}

Error CidSwapper::runWorkers(int64_t n, const Job& job, WorkerCounts* totals) const {
  std::mutex mu;
  WorkerCounts sum;
  auto task = [&] {
    WorkerCounts c = job();
    std::lock_guard<std::mutex> l(mu);
    sum.Add(std::move(c));
  };
  {
    TaskGroup tasks;
    int64_t started = 0;
    for (; started < n; started++) {
      try {
        tasks.Go(task);
      } catch (const std::system_error& e) {
        // Out of threads: the tasks already running drain the queue.
        stump::PrintError(Errorf("starting worker %d: %s", started + 1, e.what()));
        std::lock_guard<std::mutex> l(mu);
        sum.failed++;
        break;
      }
    }
    // Someone has to drain the queue, or its producer would wait forever.
    if (started == 0) task();
    (void)tasks.Wait();  // workers count their failures in `failed`
  }
  *totals = std::move(sum);
  if (totals->failed > 0) return ErrWorkersFailed;
  return Error();
}

Error CidSwapper::Run(Channel<Swap>* swaps, WorkerCounts* totals) const {
  return pool(swaps, /*reverse=*/false, totals);
}

Error CidSwapper::Revert(Channel<Swap>* swaps, WorkerCounts* totals) const {
  return pool(swaps, /*reverse=*/true, totals);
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

Error CidSwapper::removeTempNames(Channel<Swap>* swaps) const {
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

Error CidSwapper::pool(Channel<Swap>* swaps, bool reverse, WorkerCounts* totals) const {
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
      while (std::optional<Swap> pair = control.Next(swaps)) w.Handle(*pair, reverse);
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
  MoverOptions each = Mover;
  each.group = std::max<size_t>(1, Mover.group / n);
  std::mutex mu;
  WorkerCounts sum;
  auto worker = [&](Channel<Swap>* queue) {
    FlatFSWorker w(flat, fs, each, &links, Store, Prefix, &control, SwapCh);
    WorkerCounts c = w.Run(queue, reverse);
    std::lock_guard<std::mutex> l(mu);
    sum.Add(std::move(c));
  };
  {
    TaskGroup tasks;
    size_t started = 0;
    for (; started < n; started++) {
      try {
        tasks.Go([&worker, q = router.queue(started)] { worker(q); });
      } catch (const std::system_error& e) {
        stump::PrintError(Errorf("starting worker %d: %s", started + 1, e.what()));
        std::lock_guard<std::mutex> l(mu);
        sum.failed++;
        break;
      }
    }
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
