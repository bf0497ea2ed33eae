#include "migration/move/generic_worker.h"

#include <string>
#include <utility>

#include "migration/run/tuning.h"
#include "tools/stump/stump.h"
#include "tools/stump/time.h"

namespace nolt::migration {

SwapWorker::SwapWorker(std::shared_ptr<Batching> store, Key sync_prefix, PoolControl* control,
                       Channel<Swap>* pass_on)
    : store_(std::move(store)),
      syncPrefix_(std::move(sync_prefix)),
      control_(control),
      passOn_(pass_on) {}

void SwapWorker::Handle(const Swap& pair, bool reverse) {
  const Key& from = reverse ? pair.New : pair.Old;
  const Key& to = reverse ? pair.Old : pair.New;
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
  if (!err) err = swap(from, to, value, /*keep=*/reverse);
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
  if (Error err = syncAndDelete(/*print=*/true, /*fold=*/false); err) {
    if (!control_->DiskFull(err) && !Is(err, ErrSyncSkipped)) {
      stump::PrintError("error performing last sync: %s", err);
    }
    counts_.failed++;
  }
  // After a failed sync of the pool there is nothing a last sync could be
  // trusted for: no deletion follows it.
  if (control_->syncFailure()->failed()) {
    counts_.handled = swapped_;
    return;
  }
  if (Error err = sync(); err) {
    if (!control_->DiskFull(err) && !Is(err, ErrSyncSkipped)) {
      stump::PrintError("error performing last sync for deletions: %s", err);
    }
    counts_.failed++;
  }
  counts_.handled = swapped_;
}

Error SwapWorker::swap(const Key& from, const Key& to, std::string_view value, bool keep) {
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
      inBatch_.push_back(Pending{Swap{from, to}, !keep});
      batchBytes_ += value.size();
    }
  }
  if (direct) {
    if (Error err = store_->Put(to, value); err) return err;
    if (!keep) toDelete_.push_back(from);
    if (passOn_ != nullptr) passOn_->Send(Swap{from, to});
  }
  swapped_++;
  curSyncSize_ += value.size();
  if (curSyncSize_ >= SyncSize) {
    curSyncSize_ = 0;
    return syncAndDelete(/*print=*/true, /*fold=*/true);
  }
  if (inBatch_.size() >= kMaxBatchKeys || batchBytes_ >= kMaxBatchBytes) {
    if (Error err = commit(); err) return err;
  }
  if (toDelete_.size() >= kMaxPendingDeletes) {
    return syncAndDelete(/*print=*/false, /*fold=*/true);
  }
  return Error();
}

Error SwapWorker::commit() {
  if (batch_ == nullptr) return Error();
  std::unique_ptr<nolt::Batch> batch = std::move(batch_);
  std::vector<Pending> pairs = std::move(inBatch_);
  std::vector<Key> folded = std::move(folded_);
  inBatch_.clear();
  folded_.clear();
  batchBytes_ = 0;
  if (pairs.empty() && folded.empty()) return Error();
  // A sync of the pool failed after the one that let these old keys go:
  // no delete may follow it, and the batch holds some. Its copies are not
  // written either; the run fails already and a rerun moves them.
  Error err;
  if (!folded.empty() && control_->syncFailure()->failed()) err = skippedSync();
  if (!err) err = batch->Commit();
  if (err) {
    // None of these copies can be trusted: count them all and keep their
    // old keys. The old keys that rode along wait for the next deletion.
    for (const Pending& p : pairs) {
      stump::PrintVerbose("not committed: %s->%s", p.pair.Old, p.pair.New);
    }
    counts_.failed += pairs.size();
    swapped_ -= pairs.size();
    if (!Is(err, ErrSyncSkipped)) toDelete_.insert(toDelete_.end(), folded.begin(), folded.end());
    return err;
  }
  for (Pending& p : pairs) {
    if (p.remove) toDelete_.push_back(p.pair.Old);
    if (passOn_ != nullptr) passOn_->Send(std::move(p.pair));
  }
  return Error();
}

Error SwapWorker::syncAndDelete(bool print, bool fold) {
  if (Error err = commit(); err) return err;
  if (Error err = sync(print); err) return err;
  return fold ? foldPending() : deletePending();
}

Error SwapWorker::foldPending() {
  if (control_->syncFailure()->failed() || toDelete_.empty() || !batching_) {
    return deletePending();  // which deletes nothing after a failed sync
  }
  // The batch was committed just before the sync: this one is new.
  if (batch_ == nullptr && store_->Batch(&batch_)) {
    batch_.reset();
    return deletePending();
  }
  for (const Key& k : toDelete_) {
    Error err = batch_->Delete(k);
    if (!err) continue;
    // Nothing of the batch is kept: the whole list waits for its deletion
    // (a store without batches below a key deletes them one by one).
    batch_.reset();
    if (Is(err, ErrBatchUnsupported)) return deletePending();
    return err;
  }
  folded_ = std::move(toDelete_);
  toDelete_.clear();
  return Error();
}

Error SwapWorker::deletePending() {
  if (control_->syncFailure()->failed()) {
    // A sync of the pool failed, maybe while this one ran: none of these
    // copies is trusted, and their old keys stay for a rerun.
    toDelete_.clear();
    return Error();
  }
  if (toDelete_.empty()) return Error();
  if (batching_) {
    std::unique_ptr<nolt::Batch> batch;
    if (Error err = store_->Batch(&batch); err.ok()) {
      Error err2;
      for (const Key& k : toDelete_) {
        if (err2 = batch->Delete(k); err2) break;
      }
      if (!err2) err2 = batch->Commit();
      if (!Is(err2, ErrBatchUnsupported)) {
        if (err2) return err2;
        toDelete_.clear();
        return Error();
      }
      // Fall through: delete one by one.
    }
  }
  for (const Key& k : toDelete_) {
    if (Error err = store_->Delete(k); err) return err;
  }
  toDelete_.clear();
  return Error();
}

Error SwapWorker::skippedSync() const {
  return Error::Wrap(Error::Join({ErrSyncFailed, ErrSyncSkipped}),
                     "not synced after a failed sync: " +
                         control_->syncFailure()->first().message());
}

Error SwapWorker::sync(bool print) {
  if (control_->syncFailure()->failed()) return skippedSync();
  if (print) {
    stump::Print("%v: Generic migration worker syncing after %d objects migrated", stump::Now(),
                 swapped_);
  }
  if (Error err = store_->Sync(syncPrefix_); err) {
    control_->SyncFailed(err);
    return Error::Wrap(Error::Join({ErrSyncFailed, err}), err.message());
  }
  return Error();
}

}  // namespace nolt::migration
