#include "blockstore/bloom_cache.h"

#include <mutex>

#include "base/format.h"
#include "log/log.h"

namespace nolt::blockstore {

namespace {
const log::Logger& Log() {
  static const log::Logger& lg = log::GetLogger("blockstore");
  return lg;
}
}  // namespace

BloomCache::BloomCache(const ContextPtr& ctx, BlockstorePtr below, uint64_t bits, unsigned probes)
    : below_(std::move(below)), filter_(bits, probes) {
  auto [fill_ctx, stop] = Context::WithCancel(ctx);
  stop_fill_ = stop;
  fill_.Go([this, ctx, fill_ctx = fill_ctx]() -> Error {
    Error err = Fill(fill_ctx);
    {
      std::lock_guard<std::mutex> l(fill_mu_);
      fill_ended_ = true;
      fill_outcome_ = err;
    }
    if (err && fill_ctx->Done() && !ctx->Done()) {
      // Stopped because nobody needs the filter any more: nothing to say.
    } else if (err && fill_ctx->Done()) {
      Log().Warnf("Cache rebuild closed by context finishing: %s", err);
    } else if (err) {
      Log().Error(err.message());
    }
    return err;
  });
}

BloomCache::~BloomCache() {
  stop_fill_();  // nobody can ask the filter any more
  (void)fill_.Wait();  // the fill logs its own failure; WaitFill() is the way to ask
}

Error BloomCache::WaitFill() { return fill_.Wait(); }

Error BloomCache::StopFill() {
  {
    std::lock_guard<std::mutex> l(fill_mu_);
    if (fill_ended_) return fill_outcome_;
  }
  stop_fill_();
  // Stopping is no failure; a failure the listing met before it saw the
  // stop is.
  Error err = fill_.Wait();
  if (err && Is(err, ErrCanceled)) return Error();
  return err;
}

Error BloomCache::Fill(const ContextPtr& ctx) {
  CidStream keys;
  if (Error err = below_->AllKeysChan(ctx, &keys)) {
    return Errorf("AllKeysChan failed in bloomcache rebuild with: %v", err);
  }
  while (true) {
    std::optional<Cid> c = keys->Recv(ctx.get());
    if (!c) break;
    AddToFilter(*c);
  }
  if (ctx->Done()) {
    // The listing ends at its next key now; a failure it met before that
    // is still a failure of the store, and is said.
    while (keys->Recv()) {
    }
    if (Error err = keys->Err(); err && !Is(err, ctx->Err())) {
      return Errorf("listing the stored blocks failed: %v", err);
    }
    return ctx->Err();
  }
  // A filter built from part of the store would call the rest absent: it
  // stays inactive, and every request goes to the store.
  if (Error err = keys->Err()) return Errorf("listing the stored blocks failed: %v", err);
  active_.store(true, std::memory_order_release);
  return Error();
}

// Called by Put even before activation, so a block stored behind the listing's current position
// still gets into the filter.
void BloomCache::AddToFilter(const Cid& cid) {
  std::unique_lock<std::shared_mutex> l(mu_);
  filter_.Add(cid.HashView());
}

bool BloomCache::SurelyAbsent(const Cid& cid) {
  if (!cid.Defined()) {
    Log().Error("undefined in bloom cache");
    // Not a claim of presence: it leaves the answer for an undefined CID to the layer below.
    return false;
  }
  if (!Active()) return false;
  std::shared_lock<std::shared_mutex> l(mu_);
  return !filter_.Has(cid.HashView());
}

Error BloomCache::Get(const Cid& cid, BlockPtr* block) {
  if (SurelyAbsent(cid)) return ErrNotFound;
  return below_->Get(cid, block);
}

Error BloomCache::Has(const Cid& cid, bool* has) {
  if (SurelyAbsent(cid)) {
    *has = false;
    return Error();
  }
  return below_->Has(cid, has);
}

Error BloomCache::DeleteBlock(const Cid& cid) {
  if (SurelyAbsent(cid)) return Error();
  // The filter bits stay set, since other blocks may share them; later requests for this CID
  // simply reach the store.
  return below_->DeleteBlock(cid);
}

Error BloomCache::Put(const BlockPtr& block) {
  if (Error err = below_->Put(block)) return err;
  AddToFilter(block->Cid());
  return Error();
}

Error BloomCache::PutMany(const std::vector<BlockPtr>& blocks) {
  if (Error err = below_->PutMany(blocks)) return err;
  // One lock covers the whole batch. Calling AddToFilter in the loop would lock mu_ a second time
  // in the same thread, which std::shared_mutex does not allow.
  std::unique_lock<std::shared_mutex> l(mu_);
  for (const BlockPtr& b : blocks) filter_.Add(b->Cid().HashView());
  return Error();
}

}  // namespace nolt::blockstore
