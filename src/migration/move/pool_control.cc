/*
 * Latches the reasons for a pool to stop and joins them into one error. DiskFull and SyncFailed
 * record a failure, which Stopping then shows to the tasks that poll it. Outcome reads the same
 * records and adds the worker failures and the context's error.
 */
#include "migration/move/pool_control.h"

#include <vector>

#include "base/os_error.h"
#include "migration/common/errors.h"

namespace nolt::migration {

bool PoolControl::Stopping() const {
  return stop_disk_full_.load(std::memory_order_acquire) || sync_failure_.failed() ||
         (ctx_ != nullptr && ctx_->Done());
}

bool PoolControl::DiskFull(const Error& err) {
  if (err.ok() || !Is(err, ErrNoSpace)) return false;
  std::lock_guard<std::mutex> l(mu_);
  if (disk_full_.ok()) disk_full_ = Error::Wrap(ErrDiskFull, "the disk is full: " + err.message());
  stop_disk_full_.store(true, std::memory_order_release);
  return true;
}

void PoolControl::SyncFailed(const Error& err) {
  // ErrSyncSkipped only echoes a sync that failed earlier, so it must not count as a failure of
  // its own.
  if (err.ok() || Is(err, ErrSyncSkipped)) return;
  (void)sync_failure_.Record(err);  // a later failure adds nothing to the first
  (void)DiskFull(err);              // only records it: the caller prints
}

Error PoolControl::Outcome(uint64_t failed) const {
  std::vector<Error> errs;
  {
    std::lock_guard<std::mutex> l(mu_);
    errs.push_back(disk_full_);
  }
  if (sync_failure_.failed()) {
    const Error first = sync_failure_.first();
    // Only the text is kept beside a full disk's, which already names it.
    if (!Is(first, ErrNoSpace)) {
      errs.push_back(Error::Wrap(Error::Join({ErrSyncFailed, first}),
                                 "a sync failed: " + first.message()));
    } else {
      errs.push_back(Error::Wrap(ErrSyncFailed, "a sync failed"));
    }
  }
  if (failed > 0) errs.push_back(ErrWorkersFailed);
  // If the context ends only after the queue was used up, StoppedEarly can still be false, and
  // then no cancellation is reported.
  if (StoppedEarly() && ctx_ != nullptr && ctx_->Done()) errs.push_back(ctx_->Err());
  return Error::Join(errs);
}

}  // namespace nolt::migration
