/*
 * Serves requests from the local blockstore: a single lookup passes straight through, while a list
 * is read by a background task that hands blocks over one at a time.
 */
#include "blockservice/offline_exchange.h"

namespace nolt::blockservice {

Error OfflineExchange::GetBlock(const ContextPtr&, const Cid& cid, BlockPtr* block) {
  return bs_->Get(cid, block);
}

Error OfflineExchange::GetBlocks(const ContextPtr& ctx, std::vector<Cid> cids, BlockStream* out) {
  auto stream = std::make_shared<Channel<BlockPtr>>(0);
  *out = stream;
  tasks_.Go([bs = bs_, ctx, cids = std::move(cids), stream] {
    for (const Cid& c : cids) {
      BlockPtr b;
      // Any read error skips the block, not only a missing one.
      if (bs->Get(c, &b)) continue;
      if (!stream->Send(std::move(b), ctx.get())) break;
    }
    stream->Close();
  });
  return Error();
}

}  // namespace nolt::blockservice
