#include "progress/progress.h"
#include "migration/swapper.h"

#include <atomic>
#include <exception>
#include <string>
#include <system_error>

#include "base/task_group.h"
#include "migration/fastpath.h"
#include "migration/tuning.h"
#include "tools/stump/stump.h"
#include "tools/stump/time.h"

namespace nolt::migration {

const Error ErrWorkersFailed =
    Error::New("errors happened during the migration. Consider running it again");

Error CidSwapper::runWorkers(int64_t n, const Job& job, uint64_t* total) const {
  std::atomic<uint64_t> handled{0};
  std::atomic<uint64_t> failed{0};
  auto task = [&] {
    const WorkerCounts c = job();
    handled.fetch_add(c.handled);
    failed.fetch_add(c.failed);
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
        failed.fetch_add(1);
        break;
      }
    }
    // Someone has to drain the queue, or its producer would wait forever.
    if (started == 0) task();
    (void)tasks.Wait();  // workers count their failures in `failed`
  }
  *total = handled.load();
  if (failed.load() > 0) return ErrWorkersFailed;
  return Error();
}

Error CidSwapper::Run(Channel<Swap>* swaps, uint64_t* total) const {
  return runWorkers(NWorkers, [&] { return swapWorker(swaps, /*reverse=*/false); }, total);
}

Error CidSwapper::Revert(Channel<Swap>* swaps, uint64_t* total) const {
  return runWorkers(NWorkers, [&] { return swapWorker(swaps, /*reverse=*/true); }, total);
}

WorkerCounts CidSwapper::swapWorker(Channel<Swap>* swaps, bool reverse) const {
  if (EnableFlatFSFastPath && !reverse) {
    FlatFSBlockstore fs;
    if (!IsBasicFlatFSBlockstore(Store, &fs)) return swapWorkerFlatFS(*this, fs, swaps);
  }
  return swapWorkerDS(swaps, reverse);
}

WorkerCounts CidSwapper::swapWorkerDS(Channel<Swap>* swaps, bool reverse) const {
  SwapWorker w(Store, Prefix);
  uint64_t failed = 0;
  while (std::optional<Swap> pair = swaps->Recv()) {
    w.handle(*pair, reverse, SwapCh, &failed);
  }
  w.finish(&failed);
  return WorkerCounts{w.swapped(), failed};
}

void SwapWorker::handle(const Swap& pair, bool reverse, Channel<Swap>* pass_on,
                        uint64_t* failed) {
  const Key& from = reverse ? pair.New : pair.Old;
  const Key& to = reverse ? pair.Old : pair.New;
  if (from == to) {
    // Moving a value onto its own key would delete it after the next sync.
    stump::PrintVerbose("skipping %s: its key does not change", from);
    return;
  }
  Error err = swap(from, to, /*keep=*/reverse);
  if (IsNotFound(err)) {
    stump::PrintError(
        "could not swap %s->%s. Could not find %s even though it was in the backup file. "
        "Skipping.",
        from, to, from);
    return;
  }
  if (err) {
    stump::PrintError("swapping %s->%s: %s", from, to, err);
    (*failed)++;
    return;
  }
  if (pass_on != nullptr) pass_on->Send(Swap{from, to});
}

void SwapWorker::finish(uint64_t* failed) {
  if (Error err = syncAndDelete(); err) {
    stump::PrintError("error performing last sync: %s", err);
    (*failed)++;
  }
  if (Error err = sync(); err) {
    stump::PrintError("error performing last sync for deletions: %s", err);
    (*failed)++;
  }
}

Error SwapWorker::swap(const Key& from, const Key& to, bool keep) {
  std::string value;
  if (Error err = store_->Get(from, &value); err) return err;
  if (Error err = store_->Put(to, value); err) return err;
  if (!keep) toDelete_.push_back(from);
  swapped_++;
  progress::AddMoved();
  curSyncSize_ += value.size();
  if (curSyncSize_ >= SyncSize) {
    curSyncSize_ = 0;
    return syncAndDelete();
  }
  return Error();
}

Error SwapWorker::syncAndDelete() {
  if (Error err = sync(); err) return err;
  for (const Key& k : toDelete_) {
    if (Error err = store_->Delete(k); err) return err;
  }
  toDelete_.clear();
  return Error();
}

Error SwapWorker::sync() {
  stump::Print("%v: Generic migration worker syncing after %d objects migrated", stump::Now(),
               swapped_);
  return store_->Sync(syncPrefix_);
}

}  // namespace nolt::migration
