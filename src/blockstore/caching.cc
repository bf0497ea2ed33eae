/*
 * Checks the cache options, then wraps the given store from the inside out, so that a request
 * meets the presence filter first, then the presence-and-size cache, then the store itself.
 */
#include "blockstore/caching.h"

#include "blockstore/arc_cache.h"
#include "blockstore/bloom_cache.h"

namespace nolt::blockstore {

Error CachedBlockstore(const ContextPtr& ctx, BlockstorePtr bs, const CacheOpts& opts,
                       BlockstorePtr* out) {
  if (opts.has_bloom_filter_size < 0 || opts.has_bloom_filter_hashes < 0 || opts.has_arc_cache_size < 0) {
    return Error::New("all options for cache need to be greater than zero");
  }
  if (opts.has_bloom_filter_size != 0 && opts.has_bloom_filter_hashes == 0) {
    return Error::New("bloom filter hash count can't be 0 when there is size set");
  }
  if (opts.has_arc_cache_size > 0) {
    bs = std::make_shared<ArcCache>(std::move(bs), static_cast<size_t>(opts.has_arc_cache_size));
  }
  if (opts.has_bloom_filter_size != 0) {
    // The option counts bytes and the filter takes bits: the default 524288 becomes 4194304, which
    // is already a power of two.
    bs = std::make_shared<BloomCache>(ctx, std::move(bs),
                                      static_cast<uint64_t>(opts.has_bloom_filter_size) * 8,
                                      static_cast<unsigned>(opts.has_bloom_filter_hashes));
  }
  *out = std::move(bs);
  return Error();
}

}  // namespace nolt::blockstore
