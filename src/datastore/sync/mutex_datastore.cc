/*
 * Forwards each operation to the child while holding one shared mutex, exclusively or shared by
 * kind of operation. Batches come back wrapped, so that their later writes return to the same
 * mutex. Query drains the child's stream into a vector before unlocking and hands out a stream
 * over that copy.
 */
#include "datastore/sync/mutex_datastore.h"

#include <mutex>
#include <vector>

namespace nolt {

// The child's batch, with its writes under the wrapper's exclusive lock.
class MutexDatastore::SyncBatch : public nolt::Batch {
 public:
  // Keeps a plain pointer to the wrapper, whose mutex every call locks, so the batch must not
  // outlive it.
  SyncBatch(std::unique_ptr<nolt::Batch> batch, MutexDatastore* mds)
      : batch_(std::move(batch)), mds_(mds) {}

  Error Commit() override {
    // The lock spans one call, not the batch's life: other operations can run between two Puts or
    // before Commit.
    std::unique_lock l(mds_->mu_);
    return batch_->Commit();
  }
  Error Delete(const Key& key) override {
    std::unique_lock l(mds_->mu_);
    return batch_->Delete(key);
  }
  Error Put(const Key& key, std::string_view value) override {
    std::unique_lock l(mds_->mu_);
    return batch_->Put(key, value);
  }

 private:
  std::unique_ptr<nolt::Batch> batch_;
  MutexDatastore* mds_;
};

std::shared_ptr<MutexDatastore> MutexWrap(std::shared_ptr<Datastore> child) {
  return std::make_shared<MutexDatastore>(std::move(child));
}

Error MutexDatastore::Close() {
  std::unique_lock l(mu_);
  return child_->Close();
}

Error MutexDatastore::Delete(const Key& key) {
  std::unique_lock l(mu_);
  return child_->Delete(key);
}

Error MutexDatastore::Get(const Key& key, std::string* value) {
  std::shared_lock l(mu_);
  return child_->Get(key, value);
}

Error MutexDatastore::GetSize(const Key& key, int64_t* size) {
  std::shared_lock l(mu_);
  return child_->GetSize(key, size);
}

Error MutexDatastore::Has(const Key& key, bool* exists) {
  std::shared_lock l(mu_);
  return child_->Has(key, exists);
}

Error MutexDatastore::Put(const Key& key, std::string_view value) {
  std::unique_lock l(mu_);
  return child_->Put(key, value);
}

// Writers wait until the whole listing is read. On failure *results is left untouched and the
// entries read so far are dropped.
Error MutexDatastore::Query(const query::Query& q, query::ResultsPtr* results) {
  std::shared_lock l(mu_);
  query::ResultsPtr r;
  if (Error err = child_->Query(q, &r)) return err;
  std::vector<query::Entry> entries;
  Error err = r->Rest(&entries);
  // Closed even when Rest failed, so the child's stream is released while the lock is still held;
  // the read error wins over the close error.
  Error cerr = r->Close();
  if (err) return err;
  if (cerr) return cerr;
  // The child has applied the query already.
  *results = query::ResultsWithEntries(q, std::move(entries));
  return Error();
}

Error MutexDatastore::Sync(const Key& prefix) {
  std::unique_lock l(mu_);
  return child_->Sync(prefix);
}

Error MutexDatastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  // Covers only the creation of the batch; SyncBatch takes the exclusive lock itself for each
  // write.
  std::shared_lock l(mu_);
  Batching* b = AsBatching(child_.get());
  if (b == nullptr) return ErrBatchUnsupported;
  std::unique_ptr<nolt::Batch> cb;
  if (Error err = b->Batch(&cb)) return err;
  *batch = std::make_unique<SyncBatch>(std::move(cb), this);
  return Error();
}

Error MutexDatastore::Check() {
  std::unique_lock l(mu_);
  return CheckIfOffered(child_.get());
}

Error MutexDatastore::Scrub() {
  std::unique_lock l(mu_);
  return ScrubIfOffered(child_.get());
}

Error MutexDatastore::CollectGarbage() {
  std::unique_lock l(mu_);
  return CollectGarbageIfOffered(child_.get());
}

Error MutexDatastore::DiskUsage(uint64_t* bytes) {
  std::shared_lock l(mu_);
  // Qualified because the bare name would find this method instead of the free function.
  return nolt::DiskUsage(child_.get(), bytes);
}

// Needs no lock, since child_ is set in the constructor and no method reassigns it.
DatastoreInfo MutexDatastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "mutex";
  info.children.push_back(child_);
  return info;
}

}  // namespace nolt
