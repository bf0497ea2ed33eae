// Accessor: the datastore operations of the LevelDB store and of its
// transactions, over one Ops target. Every operation holds the close lock
// for reading while it touches the database and answers ErrClosed once
// the store is closed. As safe for concurrent use as its target.
#ifndef NOLT_STORES_LEVELDS_ACCESSOR_H_
#define NOLT_STORES_LEVELDS_ACCESSOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "datastore/key.h"
#include "datastore/query/query.h"
#include "datastore/query/results.h"
#include "stores/levelds/ops.h"
#include "stores/levelds/shared.h"

namespace nolt::levelds {

class Accessor {
 public:
  Accessor(std::shared_ptr<Shared> shared, std::shared_ptr<Ops> ops, bool sync_writes)
      : shared_(std::move(shared)), ops_(std::move(ops)), sync_writes_(sync_writes) {}

  Error Put(const Key& key, std::string_view value);
  Error Get(const Key& key, std::string* value);
  Error Has(const Key& key, bool* exists);
  Error GetSize(const Key& key, int64_t* size);
  Error Delete(const Key& key);
  // For a transaction: nothing reaches the database before Commit, which
  // is synced. The store has its own (Datastore::Sync).
  Error Sync(const Key&) { return Error(); }
  Error Query(const query::Query& q, query::ResultsPtr* results);

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Ops> ops_;
  bool sync_writes_;
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_ACCESSOR_H_
