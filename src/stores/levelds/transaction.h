// Transaction: a transaction of the LevelDB datastore. The library has none
// of its own, so reads see a snapshot taken when the transaction began plus
// the transaction's own pending writes; Commit applies the writes in one
// atomic synced batch and Discard drops them. Writes of others made
// meanwhile are not detected: the last commit wins. Not safe for concurrent
// use.
#ifndef NOLT_STORES_LEVELDS_TRANSACTION_H_
#define NOLT_STORES_LEVELDS_TRANSACTION_H_

#include <memory>

#include "datastore/datastore.h"
#include "stores/levelds/accessor.h"
#include "stores/levelds/ops.h"

namespace nolt::levelds {

class Transaction : public Txn {
 public:
  // The caller holds the close lock for reading and the store is open.
  explicit Transaction(std::shared_ptr<Shared> shared);
  ~Transaction() override;

  Error Commit() override;
  Error Delete(const Key& key) override { return accessor_.Delete(key); }
  void Discard() override;
  Error Get(const Key& key, std::string* value) override { return accessor_.Get(key, value); }
  Error GetSize(const Key& key, int64_t* size) override { return accessor_.GetSize(key, size); }
  Error Has(const Key& key, bool* exists) override { return accessor_.Has(key, exists); }
  Error Put(const Key& key, std::string_view value) override { return accessor_.Put(key, value); }
  Error Query(const query::Query& q, query::ResultsPtr* results) override {
    return accessor_.Query(q, results);
  }
  Error Sync(const Key& prefix) { return accessor_.Sync(prefix); }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TxnOps> ops_;
  Accessor accessor_;
};

}  // namespace nolt::levelds

#endif  // NOLT_STORES_LEVELDS_TRANSACTION_H_
