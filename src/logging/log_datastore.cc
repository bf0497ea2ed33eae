/*
 * Prints the request before forwarding it, so a line on standard error shows what was asked for
 * and says nothing of the outcome. Keys and the instance name are printed, stored values are not.
 * Batch wraps the child's batch in a LogBatch under the same name, so batched writes are traced
 * when queued and the commit is traced again.
 */
#include "logging/log_datastore.h"

#include "base/format.h"
#include "logging/std_logger.h"

namespace nolt::logging {

namespace {

// Owns the inner batch and its own copy of the name, so it keeps no pointer to the LogDatastore
// that made it.
class LogBatch : public nolt::Batch {
 public:
  LogBatch(std::string name, std::unique_ptr<nolt::Batch> child)
      : name_(std::move(name)), child_(std::move(child)) {}

  Error Put(const Key& key, std::string_view value) override {
    StdPrint(Format("%s: BatchPut %s", name_, key));
    return child_->Put(key, value);
  }
  Error Delete(const Key& key) override {
    StdPrint(Format("%s: BatchDelete %s", name_, key));
    return child_->Delete(key);
  }
  Error Commit() override {
    StdPrint(Format("%s: BatchCommit", name_));
    return child_->Commit();
  }

 private:
  std::string name_;
  std::unique_ptr<nolt::Batch> child_;
};

}  // namespace

// The name is copied into name_, so the caller's view need only stay valid during this call.
LogDatastore::LogDatastore(std::shared_ptr<Datastore> child, std::string_view name)
    : name_(name.empty() ? "LogDatastore" : name), child_(std::move(child)) {}

std::shared_ptr<LogDatastore> NewLogDatastore(std::shared_ptr<Datastore> child,
                                              std::string_view name) {
  return std::make_shared<LogDatastore>(std::move(child), name);
}

Error LogDatastore::Put(const Key& key, std::string_view value) {
  StdPrint(Format("%s: Put %s", name_, key));
  return child_->Put(key, value);
}

Error LogDatastore::Sync(const Key& prefix) {
  StdPrint(Format("%s: Sync %s", name_, prefix));
  return child_->Sync(prefix);
}

Error LogDatastore::Get(const Key& key, std::string* value) {
  StdPrint(Format("%s: Get %s", name_, key));
  return child_->Get(key, value);
}

Error LogDatastore::Has(const Key& key, bool* exists) {
  StdPrint(Format("%s: Has %s", name_, key));
  return child_->Has(key, exists);
}

Error LogDatastore::GetSize(const Key& key, int64_t* size) {
  StdPrint(Format("%s: GetSize %s", name_, key));
  return child_->GetSize(key, size);
}

Error LogDatastore::Delete(const Key& key) {
  StdPrint(Format("%s: Delete %s", name_, key));
  return child_->Delete(key);
}

Error LogDatastore::DiskUsage(uint64_t* bytes) {
  StdPrint(Format("%s: DiskUsage", name_));
  // The qualifier is needed: inside the class, plain DiskUsage finds the one-argument member,
  // which hides the free function.
  return nolt::DiskUsage(child_.get(), bytes);
}

// Filters and orders appear as counts only. Each line is a separate print, so lines of concurrent
// calls can fall between these six.
Error LogDatastore::Query(const query::Query& q, query::ResultsPtr* results) {
  StdPrint(Format("%s: Query", name_));
  StdPrint(Format("%s: q.Prefix: %s", name_, q.prefix));
  StdPrint(Format("%s: q.KeysOnly: %v", name_, q.keys_only));
  StdPrint(Format("%s: q.Filters: %d", name_, q.filters.size()));
  StdPrint(Format("%s: q.Orders: %d", name_, q.orders.size()));
  StdPrint(Format("%s: q.Offset: %d", name_, q.offset));
  return child_->Query(q, results);
}

Error LogDatastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  StdPrint(Format("%s: Batch", name_));
  // Batching is optional for a child. The request has been printed by now even if it is refused,
  // and *batch is assigned only once the child has supplied a batch.
  Batching* b = AsBatching(child_.get());
  if (b == nullptr) return ErrBatchUnsupported;
  std::unique_ptr<nolt::Batch> inner;
  if (Error err = b->Batch(&inner)) return err;
  *batch = std::make_unique<LogBatch>(name_, std::move(inner));
  return Error();
}

Error LogDatastore::Close() {
  StdPrint(Format("%s: Close", name_));
  return child_->Close();
}

DatastoreInfo LogDatastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "log";
  info.children.push_back(child_);
  info.properties["name"] = name_;
  return info;
}

}  // namespace nolt::logging
