// IdStore: a blockstore layer that answers identity-hash CIDs from the CID
// itself (the digest is the content) and passes every other request on.
// Identity blocks are never stored. As safe for concurrent use as the layer
// below.
#ifndef NOLT_BLOCKSTORE_IDSTORE_H_
#define NOLT_BLOCKSTORE_IDSTORE_H_

#include <string>

#include "blockstore/blockstore.h"

namespace nolt::blockstore {

class IdStore final : public Blockstore {
 public:
  explicit IdStore(BlockstorePtr below) : below_(std::move(below)) {}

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
  const BlockstorePtr below_;
};

// True when `cid` uses the identity hash and its multihash decodes; the
// digest then goes to `*data` (if given).
bool ExtractContents(const Cid& cid, std::string* data);

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_IDSTORE_H_
