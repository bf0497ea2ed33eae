#include "migration/move/generic_worker.h"

#include <string>
#include <utility>

#include "migration/common/errors.h"
#include "migration/move/report_missing.h"
#include "tools/stump/stump.h"
#include "tools/stump/time.h"

namespace nolt::migration {

SwapWorker::SwapWorker(std::shared_ptr<Batching> store, PoolControl* control, uint64_t sync_size)
    : store_(std::move(store)), control_(control), sync_size_(sync_size) {}

void SwapWorker::Handle(const Swap& pair, bool reverse) {
  const Key& from = reverse ? pair.new_key : pair.old_key;
  const Key& to = reverse ? pair.old_key : pair.new_key;
  if (from == to) {
    // Moving a value onto its own key would delete it after the next sync.
    stump::PrintVerbose("skipping %s: its key does not change", from);
    return;
  }
  std::string value;
  Error err = store_->Get(from, &value);
  if (IsNotFound(err)) {
    bool there = false;
    Error has = store_->Has(to, &there);
    if (has.ok() && there) {
      counts_.AddAlready(from, to);
      control_->Progress(1);
      return;
    }
    if (has) {
      // The written key may be there: not a missing block, a failure.
      stump::PrintError("swapping %s->%s: %s", from, to, has);
      counts_.failed++;
      return;
    }
    // Missing under both names: nothing to move, and nothing that could be
    // moved later either.
    ReportMissing(from, to);
    return;
  }
  if (!err) err = WriteValue(from, to, value, /*keep=*/reverse);
  if (err) {
    // A sync skipped after the pool's failed one says nothing new.
    if (!control_->DiskFull(err) && !Is(err, ErrSyncSkipped)) {
      stump::PrintError("swapping %s->%s: %s", from, to, err);
    }
    counts_.failed++;
    return;
  }
  control_->Progress(1);
}

void SwapWorker::Finish() {
  if (Error err = SyncAndDelete(/*print=*/true, /*fold=*/false); err) {
    if (!control_->DiskFull(err) && !Is(err, ErrSyncSkipped)) {
      stump::PrintError("error performing last sync: %s", err);
    }
    counts_.failed++;
  }
  // After a failed sync of the pool there is nothing a last sync could be
  // trusted for: no deletion follows it.
  if (control_->sync_failure()->failed()) {
    counts_.handled = swapped_;
    return;
  }
  if (Error err = SyncStore(); err) {
    if (!control_->DiskFull(err) && !Is(err, ErrSyncSkipped)) {
      stump::PrintError("error performing last sync for deletions: %s", err);
    }
    counts_.failed++;
  }
  counts_.handled = swapped_;
}

Error SwapWorker::WriteValue(const Key& from, const Key& to, std::string_view value, bool keep) {
  bool direct = !batching_;
  if (!direct && batch_ == nullptr && store_->Batch(&batch_)) {
    batching_ = false;  // no batches here: one write per pair
    batch_.reset();
    direct = true;
  }
  if (!direct) {
    Error err = batch_->Put(to, value);
    if (Is(err, ErrBatchUnsupported)) {
      direct = true;  // a mounted store without batches below this key
    } else if (err) {
      return err;
    } else {
      in_batch_.push_back(Pending{Swap{from, to}, !keep});
      batch_bytes_ += value.size();
    }
  }
  if (direct) {
    if (Error err = store_->Put(to, value); err) return err;
    if (!keep) to_delete_.push_back(from);
  }
  swapped_++;
  cur_sync_size_ += value.size();
  if (cur_sync_size_ >= sync_size_) {
    cur_sync_size_ = 0;
    return SyncAndDelete(/*print=*/true, /*fold=*/true);
  }
  if (in_batch_.size() >= kMaxBatchKeys || batch_bytes_ >= kMaxBatchBytes) {
    if (Error err = Commit(); err) return err;
  }
  if (to_delete_.size() >= kMaxPendingDeletes) {
    return SyncAndDelete(/*print=*/false, /*fold=*/true);
  }
  return Error();
}

Error SwapWorker::Commit() {
  if (batch_ == nullptr) return Error();
  std::unique_ptr<nolt::Batch> batch = std::move(batch_);
  std::vector<Pending> pairs = std::move(in_batch_);
  std::vector<Key> folded = std::move(folded_);
  in_batch_.clear();
  folded_.clear();
  batch_bytes_ = 0;
  if (pairs.empty() && folded.empty()) return Error();
  // A sync of the pool failed after the one that let these old keys go:
  // no delete may follow it, and the batch holds some. Its copies are not
  // written either; the run fails already and a rerun moves them.
  Error err;
  if (!folded.empty() && control_->sync_failure()->failed()) err = SkippedSync();
  if (!err) err = batch->Commit();
  if (err) {
    // None of these copies can be trusted: count them all and keep their
    // old keys. The old keys that rode along wait for the next deletion.
    for (const Pending& p : pairs) {
      stump::PrintVerbose("not committed: %s->%s", p.pair.old_key, p.pair.new_key);
    }
    counts_.failed += pairs.size();
    swapped_ -= pairs.size();
    if (!Is(err, ErrSyncSkipped)) to_delete_.insert(to_delete_.end(), folded.begin(), folded.end());
    return err;
  }
  for (Pending& p : pairs) {
    if (p.remove) to_delete_.push_back(std::move(p.pair.old_key));
  }
  return Error();
}

Error SwapWorker::SyncAndDelete(bool print, bool fold) {
  if (Error err = Commit(); err) return err;
  if (Error err = SyncStore(print); err) return err;
  return fold ? FoldPending() : DeletePending();
}

Error SwapWorker::FoldPending() {
  if (control_->sync_failure()->failed() || to_delete_.empty() || !batching_) {
    return DeletePending();  // which deletes nothing after a failed sync
  }
  // The batch was committed just before the sync: this one is new.
  if (batch_ == nullptr && store_->Batch(&batch_)) {
    batch_.reset();
    return DeletePending();
  }
  for (const Key& k : to_delete_) {
    Error err = batch_->Delete(k);
    if (!err) continue;
    // Nothing of the batch is kept: the whole list waits for its deletion
    // (a store without batches below a key deletes them one by one).
    batch_.reset();
    if (Is(err, ErrBatchUnsupported)) return DeletePending();
    return err;
  }
  folded_ = std::move(to_delete_);
  to_delete_.clear();
  return Error();
}

Error SwapWorker::DeletePending() {
  if (control_->sync_failure()->failed()) {
    // A sync of the pool failed, maybe while this one ran: none of these
    // copies is trusted, and their old keys stay for a rerun.
    to_delete_.clear();
    return Error();
  }
  if (to_delete_.empty()) return Error();
  if (batching_) {
    std::unique_ptr<nolt::Batch> batch;
    if (Error err = store_->Batch(&batch); err.ok()) {
      Error err2;
      for (const Key& k : to_delete_) {
        if (err2 = batch->Delete(k); err2) break;
      }
      if (!err2) err2 = batch->Commit();
      if (!Is(err2, ErrBatchUnsupported)) {
        if (err2) return err2;
        to_delete_.clear();
        return Error();
      }
      // Fall through: delete one by one.
    }
  }
  for (const Key& k : to_delete_) {
    if (Error err = store_->Delete(k); err) return err;
  }
  to_delete_.clear();
  return Error();
}

Error SwapWorker::SkippedSync() const {
  return Error::Wrap(Error::Join({ErrSyncFailed, ErrSyncSkipped}),
                     "not synced after a failed sync: " +
                         control_->sync_failure()->first().message());
}

Error SwapWorker::SyncStore(bool print) {
  if (control_->sync_failure()->failed()) return SkippedSync();
  if (print) {
    stump::Print("%v: Generic migration worker syncing after %d objects migrated", stump::Now(),
                 swapped_);
  }
  if (Error err = store_->Sync(Key()); err) {
    control_->SyncFailed(err);
    return Error::Wrap(Error::Join({ErrSyncFailed, err}), err.message());
  }
  return Error();
}

}  // namespace nolt::migration
