// BlockService: reads blocks by CID from a blockstore, after checking that
// the CID is acceptable, and falls back to the (offline) exchange for
// blocks the store does not have. Safe for concurrent use; its background
// tasks are joined when it is destroyed.
#ifndef NOLT_BLOCKSERVICE_BLOCKSERVICE_H_
#define NOLT_BLOCKSERVICE_BLOCKSERVICE_H_

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "blockservice/offline_exchange.h"
#include "blockstore/blockstore.h"

namespace nolt::blockservice {

// "blockservice: key not found"
extern const Error ErrNotFound;

class BlockService {
 public:
  BlockService(blockstore::BlockstorePtr bs, std::shared_ptr<OfflineExchange> exchange)
      : bs_(std::move(bs)), exchange_(std::move(exchange)) {}
  ~BlockService();

  // A validation error is returned unchanged; a block missing from the
  // store and the exchange fails with ErrNotFound.
  Error GetBlock(const ContextPtr& ctx, const Cid& cid, BlockPtr* block);
  // The found blocks of the acceptable CIDs, in order, then those the
  // exchange finds; missing blocks are left out. Closed at the end.
  BlockStream GetBlocks(const ContextPtr& ctx, const std::vector<Cid>& cids);
  // Stores a block (through the exchange, which stores it).
  Error AddBlock(const BlockPtr& block);
  Error AddBlocks(const std::vector<BlockPtr>& blocks);
  Error DeleteBlock(const Cid& cid) { return bs_->DeleteBlock(cid); }
  // Closes the exchange.
  Error Close();

  const blockstore::BlockstorePtr& Blockstore() const { return bs_; }

 private:
  const blockstore::BlockstorePtr bs_;
  const std::shared_ptr<OfflineExchange> exchange_;
  TaskGroup tasks_;
};

}  // namespace nolt::blockservice

#endif  // NOLT_BLOCKSERVICE_BLOCKSERVICE_H_
