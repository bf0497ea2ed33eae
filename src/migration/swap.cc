/*
 * Shared bookkeeping and stop control for the tasks of a migration pool. Workers take pairs
 * through Next until it yields none, and a failure passed to DiskFull stops the whole pool if the
 * cause is lack of space. Outcome then joins the stop state and the failure total into one error.
 */
#include "migration/swap.h"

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

void WorkerCounts::Add(WorkerCounts other) {
  handled += other.handled;
  failed += other.failed;
  already += other.already;
  for (Swap& s : other.alreadyPairs) {
    // The cap bounds only the list; `already` has counted every pair, so it may exceed the list's
    // size.
    if (alreadyPairs.size() >= kMaxAlreadyListed) break;
    alreadyPairs.push_back(std::move(s));
  }
}

void WorkerCounts::AddAlready(const Key& from, const Key& to) {
  already++;
  if (alreadyPairs.size() < kMaxAlreadyListed) alreadyPairs.push_back(Swap{from, to});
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

std::optional<Swap> PoolControl::Next(Channel<Swap>* q) {
  if (Stopping()) {
    stoppedEarly_.store(true, std::memory_order_release);
    return std::nullopt;
  }
  std::optional<Swap> pair = q->Recv(ctx_.get());
  // No pair means a closed queue or an ended context; only the latter counts as stopping early.
  if (!pair && ctx_ != nullptr && ctx_->Done()) {
    stoppedEarly_.store(true, std::memory_order_release);
  }
  return pair;
}

bool PoolControl::Stopping() const {
  return stopDiskFull_.load(std::memory_order_acquire) || (ctx_ != nullptr && ctx_->Done());
}

// After a full disk, discards the remaining pairs so that a producer is not left blocked on a full
// queue.
void PoolControl::Drain(Channel<Swap>* q) {
  if (!stopDiskFull_.load(std::memory_order_acquire)) return;
  while (q->Recv(ctx_.get())) {
  }
}

bool PoolControl::DiskFull(const Error& err) {
  if (err.ok() || !Is(err, ErrNoSpace)) return false;
  std::lock_guard<std::mutex> l(mu_);
  // The first failure's message is kept; later ones still return true.
  if (diskFull_.ok()) diskFull_ = Error::Wrap(ErrDiskFull, "the disk is full: " + err.message());
  stopDiskFull_.store(true, std::memory_order_release);
  return true;
}

Error PoolControl::Outcome(uint64_t failed) const {
  std::vector<Error> errs;
  {
    std::lock_guard<std::mutex> l(mu_);
    errs.push_back(diskFull_);
  }
  if (failed > 0) errs.push_back(ErrWorkersFailed);
  // A context that ends after the queue ran out normally adds no error.
  if (StoppedEarly() && ctx_ != nullptr && ctx_->Done()) errs.push_back(ctx_->Err());
  return Error::Join(errs);
}

}  // namespace nolt::migration
