/*
 * Derives a block's text and multihash from its virtual Cid(), and builds shared BasicBlocks from
 * moved bytes and a copied CID.
 */
#include "format/block.h"

#include "base/format.h"

namespace nolt {

std::string Block::String() const { return Format("[Block %s]", Cid().String()); }

std::string Block::Multihash() const { return std::string(Cid().HashView()); }

std::shared_ptr<const BasicBlock> NewBlockWithCid(std::string data, const nolt::Cid& cid) {
  return std::make_shared<const BasicBlock>(std::move(data), cid);
}

}  // namespace nolt
