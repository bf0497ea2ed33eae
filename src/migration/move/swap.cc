#include "migration/move/swap.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "base/os_error.h"
#include "tools/report/run_report.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

const Error ErrWorkersFailed =
    Error::New("errors happened during the migration. Consider running it again");
const Error ErrDiskFull = Error::New("the disk is full");
const Error ErrSyncFailed = Error::New("a sync failed");
const Error ErrSyncSkipped = Error::New("not synced after a failed sync");

bool SyncFailure::Record(const Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  if (failed_.load(std::memory_order_relaxed)) return false;
  first_ = err;
  failed_.store(true, std::memory_order_release);
  return true;
}

Error SyncFailure::first() const {
  std::lock_guard<std::mutex> l(mu_);
  return first_;
}

void WorkerCounts::Add(WorkerCounts other) {
  handled += other.handled;
  failed += other.failed;
  already += other.already;
  for (Swap& s : other.alreadyPairs) {
    if (alreadyPairs.size() >= kMaxAlreadyListed) break;
    alreadyPairs.push_back(std::move(s));
  }
}

void WorkerCounts::AddAlready(const Key& from, const Key& to) {
  already++;
  if (alreadyPairs.size() < kMaxAlreadyListed) alreadyPairs.push_back(Swap{from, to});
}

void BatchPairs(Channel<Swap>* in, Channel<SwapBatch>* out, Context* ctx) {
  while (std::optional<Swap> first = in->Recv(ctx)) {
    SwapBatch batch;
    batch.reserve(kSwapBatch);
    batch.push_back(std::move(*first));
    while (batch.size() < kSwapBatch) {
      std::optional<Swap> more = in->TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (!out->Send(std::move(batch), ctx)) return;
  }
}

void ReportMissing(const Key& from, const Key& to, const Error& cause) {
  report::AddNotFound();
  if (cause.ok()) {
    stump::PrintError(
        "could not swap %s->%s. Could not find %s even though it was in the backup file. "
        "Skipping.",
        from, to, from);
    return;
  }
  stump::PrintError(
      "could not swap %s->%s. Could not find %s even though it was in the backup file %s. "
      "Skipping.",
      from, to, from, cause);
}

bool PoolControl::Stopping() const {
  return stopDiskFull_.load(std::memory_order_acquire) || syncFailure_.failed() ||
         (ctx_ != nullptr && ctx_->Done());
}

bool PoolControl::DiskFull(const Error& err) {
  if (err.ok() || !Is(err, ErrNoSpace)) return false;
  std::lock_guard<std::mutex> l(mu_);
  if (diskFull_.ok()) diskFull_ = Error::Wrap(ErrDiskFull, "the disk is full: " + err.message());
  stopDiskFull_.store(true, std::memory_order_release);
  return true;
}

void PoolControl::SyncFailed(const Error& err) {
  if (err.ok() || Is(err, ErrSyncSkipped)) return;
  (void)syncFailure_.Record(err);  // a later failure adds nothing to the first
  (void)DiskFull(err);             // only records it: the caller prints
}

Error PoolControl::Outcome(uint64_t failed) const {
  std::vector<Error> errs;
  {
    std::lock_guard<std::mutex> l(mu_);
    errs.push_back(diskFull_);
  }
  if (syncFailure_.failed()) {
    const Error first = syncFailure_.first();
    // Only the text is kept beside a full disk's, which already names it.
    if (!Is(first, ErrNoSpace)) {
      errs.push_back(Error::Wrap(Error::Join({ErrSyncFailed, first}),
                                 "a sync failed: " + first.message()));
    } else {
      errs.push_back(Error::Wrap(ErrSyncFailed, "a sync failed"));
    }
  }
  if (failed > 0) errs.push_back(ErrWorkersFailed);
  if (StoppedEarly() && ctx_ != nullptr && ctx_->Done()) errs.push_back(ctx_->Err());
  return Error::Join(errs);
}

}  // namespace nolt::migration
