// The datastore operations inside one engine transaction, shared by the
// store's implicit transactions and the transactions it hands out. Callers
// hold the close lock for reading and have checked that the store is open.
#ifndef NOLT_STORES_BADGERDS_TXN_OPS_H_
#define NOLT_STORES_BADGERDS_TXN_OPS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "datastore/key.h"
#include "datastore/query/query.h"
#include "datastore/query/results.h"
#include "stores/badgerds/core.h"
#include "stores/badgerds/engine_txn.h"

namespace nolt::badgerds {

Error TxnGet(EngineTxn& t, const Key& key, std::string* value);
Error TxnHas(EngineTxn& t, const Key& key, bool* exists);
Error TxnGetSize(EngineTxn& t, const Key& key, int64_t* size);
Error TxnGetExpiration(EngineTxn& t, const Key& key,
                       std::chrono::system_clock::time_point* expiration);
// Reads the entry (its error returned unchanged) and writes its value again
// expiring after `ttl`.
Error TxnSetTTL(EngineTxn& t, const Key& key, std::chrono::nanoseconds ttl);

// The query streamer. `txn` null means an implicit read-only transaction,
// made and discarded by the query's worker task.
Error RunQuery(const std::shared_ptr<Core>& core, const std::shared_ptr<EngineTxn>& txn,
               const query::Query& q, query::ResultsPtr* results);

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_TXN_OPS_H_
