// CachedBlockstore: puts the presence-and-size cache and the presence
// filter over a blockstore, as the options ask.
#ifndef NOLT_BLOCKSTORE_CACHING_H_
#define NOLT_BLOCKSTORE_CACHING_H_

#include <cstdint>

#include "base/context.h"
#include "blockstore/blockstore.h"

namespace nolt::blockstore {

struct CacheOpts {
  int64_t has_bloom_filter_size = 512 << 10;  // bytes; the filter has 8 bits per byte
  int64_t has_bloom_filter_hashes = 7;
  int64_t has_arc_cache_size = 64 << 10;      // entries
};

// A size of 0 leaves that layer out. Negative options fail with "all
// options for cache need to be greater than zero"; a filter size with 0
// hashes fails with "bloom filter hash count can't be 0 when there is size
// set". The filter's fill starts at once and stops when `ctx` ends.
Error CachedBlockstore(const ContextPtr& ctx, BlockstorePtr bs, const CacheOpts& opts,
                       BlockstorePtr* out);

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_CACHING_H_
