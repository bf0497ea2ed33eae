// The usual block store: a mount datastore with two mounts whose "/blocks"
// mount is the measuring wrapper over a flat-file store. On it the run may
// work on the store's files directly (the scan lists the shard
// directories, the movers link block files) instead of going through the
// datastore. IsUsualBlockstore tells whether a stack has that shape and
// which store it holds; it inspects the stack without changing it and is
// safe for concurrent use.
#ifndef NOLT_MIGRATION_COMMON_USUAL_BLOCKSTORE_H_
#define NOLT_MIGRATION_COMMON_USUAL_BLOCKSTORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/datastore.h"
#include "stores/flatfs/shard.h"

namespace nolt {
class FileSystem;
}

namespace nolt::migration {

// What the direct path needs to know of the flat-file store. May gain
// members freely as long as it stays default constructible and copyable.
struct FlatFSBlockstore {
  // The store's root directory.
  std::string root;
  // The store's shard function: the shard directory's name for a key name.
  std::function<std::string(std::string_view name)> shard;
  // The same function as parsed from the store's shard string; the worker
  // applies it without allocating.
  flatfs::ShardIdV1 shard_id;
  // Tells the store of value files placed in its shard directories `dirs`
  // beside its own writes, changing its disk usage by `delta` bytes in all;
  // empty when the store keeps no such figure. Workers call it once, after
  // the pool's barrier, not once a file, so that they do not meet on the
  // store's lock for every block.
  std::function<void(const std::vector<std::string>& dirs, int64_t delta)> account_added;
  // The file system the store itself goes through; null when the store is
  // not this program's flat-file store.
  FileSystem* fs = nullptr;
};

// True, with `*out` filled, when `store` is the usual block store; false
// (and `*out` unspecified) for any other stack, a null one included.
bool IsUsualBlockstore(const std::shared_ptr<Batching>& store, FlatFSBlockstore* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_COMMON_USUAL_BLOCKSTORE_H_
