/*
 * Answers single-key calls straight from the hash map and queries from a copied list of entries.
 * All query work, from prefix to limit, is left to NaiveQueryApply, since the map has no useful
 * order of its own.
 */
#include "datastore/map_datastore.h"

#include <vector>

#include "datastore/basic_batch.h"
#include "datastore/query/naive.h"

namespace nolt {

std::shared_ptr<MapDatastore> NewMapDatastore() { return std::make_shared<MapDatastore>(); }

// Deleting an absent key also succeeds.
Error MapDatastore::Delete(const Key& key) {
  values_.erase(key);
  return Error();
}

Error MapDatastore::Get(const Key& key, std::string* value) {
  auto it = values_.find(key);
  if (it == values_.end()) return ErrNotFound;
  *value = it->second;
  return Error();
}

Error MapDatastore::GetSize(const Key& key, int64_t* size) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    *size = -1;
    return ErrNotFound;
  }
  *size = static_cast<int64_t>(it->second.size());
  return Error();
}

Error MapDatastore::Has(const Key& key, bool* exists) {
  *exists = values_.contains(key);
  return Error();
}

Error MapDatastore::Put(const Key& key, std::string_view value) {
  values_.insert_or_assign(key, std::string(value));
  return Error();
}

Error MapDatastore::Query(const query::Query& q, query::ResultsPtr* results) {
  // The entries are copies, so later writes to the map do not change a stream already handed out.
  // The cost is memory for every value in the map, unless only keys are wanted.
  std::vector<query::Entry> entries;
  entries.reserve(values_.size());
  for (const auto& [k, v] : values_) {
    // The size is the real one even when the value is left empty.
    entries.emplace_back(k.String(), q.keys_only ? std::string() : v,
                         static_cast<int64_t>(v.size()));
  }
  *results = query::NaiveQueryApply(q, query::ResultsWithEntries(q, std::move(entries)));
  return Error();
}

Error MapDatastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  *batch = NewBasicBatch(this);
  return Error();
}

DatastoreInfo MapDatastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "map";
  return info;
}

}  // namespace nolt
