// NewOfflineDagService: the read path of the reverse run's sweep, from the
// repository datastore up: the keyed blockstore under "/blocks", the
// presence-and-size cache (65536 entries), the presence filter (2^22 bits,
// 7 probes, filled in the background), the identity layer, the offline
// exchange, the block service and the DAG service. Nothing here touches
// the network.
//
// When `ctx` ends the block service is closed and an unfinished filter
// fill stops. The result is safe for concurrent use.
#ifndef NOLT_MERKLEDAG_OFFLINE_DAG_H_
#define NOLT_MERKLEDAG_OFFLINE_DAG_H_

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "merkledag/merkledag.h"

namespace nolt::merkledag {

// `*filter_fill`, when given, receives a function that ends the presence
// filter's fill without waiting for the rest of the listing: a fill that
// has ended gives its outcome (the listing's failure, the filter then
// staying out of the way; or the context's error when `ctx` ended first);
// an unfinished one is stopped, leaves the filter inactive (every request
// goes to the store), and gives success. It must not be called after the
// service is gone.
Error NewOfflineDagService(const ContextPtr& ctx, std::shared_ptr<Datastore> repo,
                           std::shared_ptr<DagService>* out,
                           std::function<Error()>* filter_fill = nullptr);

}  // namespace nolt::merkledag

#endif  // NOLT_MERKLEDAG_OFFLINE_DAG_H_
