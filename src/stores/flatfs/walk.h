// The query of the flat-file store: a walk over the shard directories that
// streams one result per value file, in directory-listing order, from a
// task of its own. Keys-only queries neither read nor size files unless
// sizes are asked for. Everything else of a query (prefix, filters, orders,
// offset, limit) is left to the generic operators.
//
// A directory that cannot be listed, or a file that cannot be read or
// sized, ends the stream with that error as its last result ("walk
// failed: ..."); a shard directory or a file that vanished meanwhile is
// simply not listed.
#ifndef NOLT_STORES_FLATFS_WALK_H_
#define NOLT_STORES_FLATFS_WALK_H_

#include <string>

#include "base/filesystem.h"
#include "datastore/query/query.h"
#include "datastore/query/results.h"
#include "stores/flatfs/shard.h"

namespace nolt::flatfs {

// The results of `q` over the store rooted at `root`. Only the prefix "/"
// (or none) can match; any longer prefix logs a warning and yields nothing.
// `fs` must outlive the results.
query::ResultsPtr QueryTree(FileSystem& fs, const std::string& root, const ShardIdV1& shard,
                            const query::Query& q);

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_WALK_H_
