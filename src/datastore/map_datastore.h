// MapDatastore: an in-memory datastore over a hash map. Keeps the very
// bytes it was given. Not safe for concurrent use: wrap it in a
// MutexDatastore (datastore/sync/mutex_datastore.h) to share it.
#ifndef NOLT_DATASTORE_MAP_DATASTORE_H_
#define NOLT_DATASTORE_MAP_DATASTORE_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "datastore/datastore.h"

namespace nolt {

class MapDatastore : public Batching {
 public:
  MapDatastore() = default;

  Error Close() override { return Error(); }
  Error Delete(const Key& key) override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  Error Sync(const Key&) override { return Error(); }
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  DatastoreInfo Inspect() const override;

 private:
  std::unordered_map<Key, std::string> values_;
};

std::shared_ptr<MapDatastore> NewMapDatastore();

}  // namespace nolt

#endif  // NOLT_DATASTORE_MAP_DATASTORE_H_
