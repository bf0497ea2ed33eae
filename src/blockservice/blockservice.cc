/*
 * Looks blocks up in the blockstore first and asks the exchange only for what it did not get
 * there. Both read paths run ValidateCid before any lookup; the writes do not. GetBlocks works in
 * a background task that sends into an unbuffered channel, so a caller must receive until the
 * stream closes or end the context; otherwise the task, and the destructor that joins it, keep
 * waiting.
 */
#include "blockservice/blockservice.h"

#include "base/format.h"
#include "blockservice/validate_cid.h"
#include "log/log.h"

namespace nolt::blockservice {

const Error ErrNotFound = Error::New("blockservice: key not found");

namespace {
const log::Logger& Log() {
  static const log::Logger& lg = log::GetLogger("blockservice");
  return lg;
}
}  // namespace

BlockService::~BlockService() {
  // Background fetches report through their streams; only the join matters.
  (void)tasks_.Wait();
}

Error BlockService::GetBlock(const ContextPtr& ctx, const Cid& cid, BlockPtr* block) {
  if (Error err = ValidateCid(cid)) return err;
  Error err = bs_->Get(cid, block);
  if (!err) return Error();
  // Only a missing block goes on to the exchange; any other store error is returned as it is.
  if (!Is(err, blockstore::ErrNotFound)) return err;
  err = exchange_->GetBlock(ctx, cid, block);
  if (Is(err, blockstore::ErrNotFound)) return ErrNotFound;
  return err;
}

BlockStream BlockService::GetBlocks(const ContextPtr& ctx, const std::vector<Cid>& cids) {
  std::vector<Cid> good;
  good.reserve(cids.size());
  for (const Cid& c : cids) {
    if (Error err = ValidateCid(c)) {
      Log().Errorf("unsafe CID (%s) passed to blockService.GetBlocks: %s", c, err);
      continue;
    }
    good.push_back(c);
  }
  auto out = std::make_shared<Channel<BlockPtr>>(0);
  tasks_.Go([bs = bs_, exchange = exchange_, ctx, good = std::move(good), out] {
    std::vector<Cid> misses;
    for (const Cid& c : good) {
      BlockPtr b;
      // Any failed read counts as a miss here, unlike in GetBlock, so the exchange is asked for
      // that block too.
      if (bs->Get(c, &b)) {
        misses.push_back(c);
        continue;
      }
      if (!out->Send(std::move(b), ctx.get())) {
        out->Close();
        return;
      }
    }
    if (!misses.empty() && !ctx->Done()) {
      BlockStream found;
      if (Error err = exchange->GetBlocks(ctx, std::move(misses), &found)) {
        Log().Debugf("Error with GetBlocks: %s", err);
      } else {
        while (auto b = found->Recv(ctx.get())) {
          if (!out->Send(std::move(*b), ctx.get())) break;
        }
      }
    }
    // Reached after a failed exchange call as well, so the receiver still sees the end of the
    // stream.
    out->Close();
  });
  return out;
}

Error BlockService::AddBlock(const BlockPtr& block) { return exchange_->HasBlock(block); }

Error BlockService::AddBlocks(const std::vector<BlockPtr>& blocks) {
  return bs_->PutMany(blocks);
}

Error BlockService::Close() {
  Log().Debug("blockservice is shutting down...");
  return exchange_->Close();
}

}  // namespace nolt::blockservice
