// BloomCache: a blockstore layer with a presence filter over multihashes.
// A background task fills the filter from the store's key listing; once it
// has finished ("active"), a block whose multihash is not in the filter is
// known to be absent without asking the layers below.
//
// Safe for concurrent use: the filter is guarded by a reader-writer lock
// (fill and Put write, lookups read); the active flag is atomic. The fill
// task belongs to the layer and is joined when the layer is destroyed.
#ifndef NOLT_BLOCKSTORE_BLOOM_CACHE_H_
#define NOLT_BLOCKSTORE_BLOOM_CACHE_H_

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/context.h"
#include "base/task_group.h"
#include "blockstore/blockstore.h"
#include "blockstore/bloom_filter.h"

namespace nolt::blockstore {

class BloomCache final : public Blockstore {
 public:
  // Starts the fill at once; it stops early when `ctx` ends.
  BloomCache(const ContextPtr& ctx, BlockstorePtr below, uint64_t bits, unsigned probes);
  ~BloomCache() override;

  Error Get(const Cid& cid, BlockPtr* block) override;
  Error Has(const Cid& cid, bool* has) override;
  Error GetSize(const Cid& cid, int64_t* size) override { return below_->GetSize(cid, size); }
  Error Put(const BlockPtr& block) override;
  Error PutMany(const std::vector<BlockPtr>& blocks) override;
  Error DeleteBlock(const Cid& cid) override;
  Error AllKeysChan(const ContextPtr& ctx, CidStream* out) override {
    return below_->AllKeysChan(ctx, out);
  }
  void HashOnRead(bool enabled) override { below_->HashOnRead(enabled); }

  // Whether the fill has completed.
  bool Active() const { return active_.load(std::memory_order_acquire); }
  // Waits for the fill task to end; returns its outcome.
  Error WaitFill();
  // Ends the fill without waiting for the rest of the listing: a fill that
  // has already ended gives its outcome (a failure stays a failure); an
  // unfinished one is stopped and the filter stays inactive, which is no
  // failure, since an inactive filter sends every request below; a failure
  // the listing met before it saw the stop is returned.
  Error StopFill();

 private:
  Error Fill(const ContextPtr& ctx);
  // True when the filter is active and says the block is absent.
  bool SurelyAbsent(const Cid& cid);
  void AddToFilter(const Cid& cid);

  const BlockstorePtr below_;
  mutable std::shared_mutex mu_;
  BloomFilter filter_;
  std::atomic<bool> active_{false};
  // The fill's own context, so that StopFill ends it alone.
  CancelFunc stop_fill_;
  std::mutex fill_mu_;
  bool fill_ended_ = false;  // guarded by fill_mu_
  Error fill_outcome_;       // guarded by fill_mu_
  TaskGroup fill_;
};

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_BLOOM_CACHE_H_
