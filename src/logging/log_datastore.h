// LogDatastore: prints every operation (one line; a query several) on
// standard error through the standard logger, then forwards it to the
// child and returns the child's results unchanged. Holds no lock: as safe
// for concurrent use as its child.
#ifndef NOLT_LOGGING_LOG_DATASTORE_H_
#define NOLT_LOGGING_LOG_DATASTORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "datastore/datastore.h"

namespace nolt::logging {

class LogDatastore : public Batching,
                     public CheckedDatastore,
                     public ScrubbedDatastore,
                     public GCDatastore,
                     public PersistentDatastore {
 public:
  // An empty name becomes "LogDatastore".
  LogDatastore(std::shared_ptr<Datastore> child, std::string_view name);

  Error Close() override;
  Error Delete(const Key& key) override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  Error Sync(const Key& prefix) override;
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  Error Check() override { return CheckIfOffered(child_.get()); }
  Error Scrub() override { return ScrubIfOffered(child_.get()); }
  Error CollectGarbage() override { return CollectGarbageIfOffered(child_.get()); }
  Error DiskUsage(uint64_t* bytes) override;
  DatastoreInfo Inspect() const override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Datastore> child_;
};

std::shared_ptr<LogDatastore> NewLogDatastore(std::shared_ptr<Datastore> child,
                                              std::string_view name);

}  // namespace nolt::logging

#endif  // NOLT_LOGGING_LOG_DATASTORE_H_
