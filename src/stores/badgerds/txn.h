// DatastoreTxn: a transaction handed out by the log-structured datastore, read-only
// or read-write, with the time-to-live operations besides those of Txn.
// Every call answers ErrClosed once the store has closed (the store's Close
// ends the transaction). Close the query streams of a transaction before
// ending it. Not safe for concurrent use.
#ifndef NOLT_STORES_BADGERDS_TXN_H_
#define NOLT_STORES_BADGERDS_TXN_H_

#include <chrono>
#include <memory>

#include "datastore/datastore.h"
#include "stores/badgerds/core.h"
#include "stores/badgerds/engine_txn.h"

namespace nolt::badgerds {

class DatastoreTxn : public Txn {
 public:
  DatastoreTxn(std::shared_ptr<Core> core, std::shared_ptr<EngineTxn> t)
      : core_(std::move(core)), txn_(std::move(t)) {}
  ~DatastoreTxn() override;

  Error Commit() override;
  Error Delete(const Key& key) override;
  // Discards unless the store is closed (then Close already did).
  void Discard() override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;

  Error PutWithTTL(const Key& key, std::string_view value, std::chrono::nanoseconds ttl);
  Error SetTTL(const Key& key, std::chrono::nanoseconds ttl);
  Error GetExpiration(const Key& key, std::chrono::system_clock::time_point* expiration);
  // Nothing to do inside a transaction.
  Error Sync(const Key& prefix);
  // Commits, as Commit does.
  Error Close() { return Commit(); }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<EngineTxn> txn_;
};

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_TXN_H_
