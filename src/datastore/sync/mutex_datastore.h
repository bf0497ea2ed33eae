// MutexDatastore: makes any datastore safe for concurrent use with one
// reader-writer lock: writes (Put, Delete, Sync, Close, Check, Scrub,
// CollectGarbage and batch writes) hold it exclusively, reads (Get, Has,
// GetSize, DiskUsage, Batch, Query) share it. A query collects the child's
// whole result while holding the shared lock, so consumers read the
// returned stream without holding it. Safe for concurrent use.
#ifndef NOLT_DATASTORE_SYNC_MUTEX_DATASTORE_H_
#define NOLT_DATASTORE_SYNC_MUTEX_DATASTORE_H_

#include <memory>
#include <shared_mutex>

#include "datastore/datastore.h"

namespace nolt {

class MutexDatastore : public Batching,
                       public CheckedDatastore,
                       public ScrubbedDatastore,
                       public GCDatastore,
                       public PersistentDatastore {
 public:
  explicit MutexDatastore(std::shared_ptr<Datastore> child) : child_(std::move(child)) {}

  Error Close() override;
  Error Delete(const Key& key) override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  Error Sync(const Key& prefix) override;
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  Error Check() override;
  Error Scrub() override;
  Error CollectGarbage() override;
  Error DiskUsage(uint64_t* bytes) override;
  DatastoreInfo Inspect() const override;

  const std::shared_ptr<Datastore>& child() const { return child_; }

 private:
  class SyncBatch;

  std::shared_mutex mu_;
  std::shared_ptr<Datastore> child_;
};

std::shared_ptr<MutexDatastore> MutexWrap(std::shared_ptr<Datastore> child);

}  // namespace nolt

#endif  // NOLT_DATASTORE_SYNC_MUTEX_DATASTORE_H_
