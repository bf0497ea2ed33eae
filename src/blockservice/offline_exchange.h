// OfflineExchange: the block exchange of a node that never goes online. It
// answers from its blockstore and nothing else. Safe for concurrent use;
// its background tasks are joined when it is destroyed.
#ifndef NOLT_BLOCKSERVICE_OFFLINE_EXCHANGE_H_
#define NOLT_BLOCKSERVICE_OFFLINE_EXCHANGE_H_

#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/task_group.h"
#include "blockstore/blockstore.h"
#include "format/block.h"

namespace nolt::blockservice {

using BlockStream = std::shared_ptr<Channel<BlockPtr>>;

class OfflineExchange {
 public:
  explicit OfflineExchange(blockstore::BlockstorePtr bs) : bs_(std::move(bs)) {}
  ~OfflineExchange() {
    (void)tasks_.Wait();  // the tasks report through their streams; only the join matters
  }

  Error GetBlock(const ContextPtr& ctx, const Cid& cid, BlockPtr* block);
  // The found blocks of `cids`, in order, on an unbuffered stream; missing
  // ones are skipped. The stream is closed at the end or when `ctx` ends.
  Error GetBlocks(const ContextPtr& ctx, std::vector<Cid> cids, BlockStream* out);
  Error HasBlock(const BlockPtr& block) { return bs_->Put(block); }
  bool IsOnline() const { return false; }
  Error Close() { return Error(); }

 private:
  const blockstore::BlockstorePtr bs_;
  TaskGroup tasks_;
};

}  // namespace nolt::blockservice

#endif  // NOLT_BLOCKSERVICE_OFFLINE_EXCHANGE_H_
