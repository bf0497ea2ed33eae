/*
 * Assembles the block-reading stack bottom up: keyed blockstore, caches, then an identity layer
 * that serves both the exchange and the block service. A context hook closes the block service on
 * cancellation and goes away with the DAG service. `*out` is set only on success.
 */
#include "merkledag/offline_dag.h"

#include "blockservice/blockservice.h"
#include "blockservice/offline_exchange.h"
#include "blockstore/blockstore.h"
#include "blockstore/bloom_cache.h"
#include "blockstore/caching.h"
#include "blockstore/idstore.h"

namespace nolt::merkledag {

namespace {

// Owns the block service's close hook on the context for its lifetime.
class ClosingBlockService {
 public:
  ClosingBlockService(const ContextPtr& ctx, std::shared_ptr<blockservice::BlockService> bs)
      : ctx_(ctx) {
    // The callback holds a weak reference, so the context does not keep the block service alive.
    std::weak_ptr<blockservice::BlockService> weak = bs;
    hook_ = ctx_->AddCallback([weak] {
      // Cancellation: callers see the context's error, not the close's.
      if (auto s = weak.lock()) (void)s->Close();
    });
  }
  ~ClosingBlockService() { ctx_->RemoveCallback(hook_); }

 private:
  ContextPtr ctx_;
  uint64_t hook_;
};

}  // namespace

Error NewOfflineDagService(const ContextPtr& ctx, std::shared_ptr<Datastore> repo,
                           std::shared_ptr<DagService>* out,
                           std::function<Error()>* filter_fill) {
  blockstore::BlockstorePtr bs = blockstore::NewBlockstore(std::move(repo));
  blockstore::CacheOpts opts;
  opts.has_bloom_filter_size = 512 << 10;
  opts.has_bloom_filter_hashes = 7;
  opts.has_arc_cache_size = 64 << 10;
  blockstore::BlockstorePtr cached;
  if (Error err = blockstore::CachedBlockstore(ctx, bs, opts, &cached)) return err;
  if (filter_fill != nullptr) {
    // A bare pointer into the cached store: `*filter_fill` is valid only while the stack built
    // below lives.
    auto* bloom = dynamic_cast<blockstore::BloomCache*>(cached.get());
    *filter_fill = [bloom] { return bloom->StopFill(); };
  }
  auto ids = std::make_shared<blockstore::IdStore>(std::move(cached));
  auto exchange = std::make_shared<blockservice::OfflineExchange>(ids);
  auto blocks = std::make_shared<blockservice::BlockService>(ids, std::move(exchange));
  // Handed over as the DAG service's `keep`, so the hook stays registered as long as that service
  // exists.
  auto closer = std::make_shared<ClosingBlockService>(ctx, blocks);
  *out = std::make_shared<DagService>(std::move(blocks), std::move(closer));
  return Error();
}

}  // namespace nolt::merkledag
