// ArcCache: a blockstore layer that remembers, per multihash, whether a
// block is present and, once known, its size, so that repeated presence
// tests and lookups of absent blocks do not reach the store below. It never
// holds block data. Room for a fixed number of entries, kept by 2Q.
//
// Safe for concurrent use (the cache is internally locked).
#ifndef NOLT_BLOCKSTORE_ARC_CACHE_H_
#define NOLT_BLOCKSTORE_ARC_CACHE_H_

#include <cstddef>

#include "blockstore/blockstore.h"
#include "blockstore/two_queue_cache.h"

namespace nolt::blockstore {

class ArcCache final : public Blockstore {
 public:
  ArcCache(BlockstorePtr below, size_t entries) : below_(std::move(below)), cache_(entries) {}

  Error Get(const Cid& cid, BlockPtr* block) override;
  Error Has(const Cid& cid, bool* has) override;
  Error GetSize(const Cid& cid, int64_t* size) override;
  Error Put(const BlockPtr& block) override;
  Error PutMany(const std::vector<BlockPtr>& blocks) override;
  Error DeleteBlock(const Cid& cid) override;
  Error AllKeysChan(const ContextPtr& ctx, CidStream* out) override {
    return below_->AllKeysChan(ctx, out);
  }
  void HashOnRead(bool enabled) override { below_->HashOnRead(enabled); }

 private:
  // A cached presence flag, or a size (which also means present).
  struct Entry {
    bool has = false;
    int64_t size = -1;  // -1: size not known
  };

  void CacheHave(const std::string& mh, bool has) { cache_.Add(mh, Entry{has, -1}); }
  void CacheSize(const std::string& mh, int64_t size) { cache_.Add(mh, Entry{true, size}); }

  const BlockstorePtr below_;
  TwoQueueCache<Entry> cache_;
};

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_ARC_CACHE_H_
