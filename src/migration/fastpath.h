// The direct-rename path for the usual block store: when the stack is a
// mount datastore with two mounts whose "/blocks" mount is the measuring
// wrapper over a flat-file store, a forward worker moves a block by
// renaming its file inside the store's directory instead of copying the
// value through the datastore.
//
// The worker selection (CidSwapper::swapWorker) calls exactly the two
// functions below, once per worker task:
//
//   FlatFSBlockstore fs;
//   if (!IsBasicFlatFSBlockstore(swapper.Store, &fs)) {
//     counts = swapWorkerFlatFS(swapper, fs, swaps);
//   }
//
// A move costs one status lookup and one rename; the target shard directory
// is made only when the rename finds it missing. No block data is read or
// written.
//
// FlatFSBlockstore may gain members freely as long as it stays default
// constructible and copyable. Both functions are safe to call from several
// worker tasks at once.
#ifndef NOLT_MIGRATION_FASTPATH_H_
#define NOLT_MIGRATION_FASTPATH_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "migration/swapper.h"
#include "stores/flatfs/shard.h"

namespace nolt::migration {

// What the direct-rename worker needs to know of the flat-file store.
struct FlatFSBlockstore {
  // The store's root directory.
  std::string root;
  // The store's shard function: the shard directory's name for a key name.
  std::function<std::string(std::string_view name)> shard;
  // The same function as parsed from the store's shard string; the worker
  // applies it without allocating.
  flatfs::ShardIdV1 shardId;
};

// Fills `out` and succeeds when `store` has the usual shape; otherwise
// "not a supported FlatFS config". Inspects the stack without changing it.
Error IsBasicFlatFSBlockstore(const std::shared_ptr<Batching>& store, FlatFSBlockstore* out);

// The direct-rename worker: drains `swaps` until it is closed and empty.
// Pairs below "/blocks" are renamed inside `fs`; other pairs go through a
// SwapWorker of `swapper` (generic logic, sync prefix swapper.Prefix).
// Successful pairs go on to swapper.SwapCh when it is set. Ends with the
// generic worker's two final syncs. Returns renames plus generic swaps as
// handled, and the failures.
WorkerCounts swapWorkerFlatFS(const CidSwapper& swapper, const FlatFSBlockstore& fs,
                              Channel<Swap>* swaps);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_FASTPATH_H_
