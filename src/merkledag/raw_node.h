// RawNode: a raw block seen as a node: its data is the block's bytes and it
// has no links. DecodeRawBlock is the registry's decoder for raw blocks.
//
// Immutable once built; safe for concurrent use.
#ifndef NOLT_MERKLEDAG_RAW_NODE_H_
#define NOLT_MERKLEDAG_RAW_NODE_H_

#include <vector>

#include "base/error.h"
#include "format/block.h"
#include "format/node.h"

namespace nolt::merkledag {

class RawNode final : public Node {
 public:
  explicit RawNode(BlockPtr block) : block_(std::move(block)) {}

  const std::string& RawData() const override { return block_->RawData(); }
  const nolt::Cid& Cid() const override { return block_->Cid(); }
  std::vector<Link> Links() const override { return {}; }

 private:
  const BlockPtr block_;
};

// Fails with "raw nodes cannot be decoded from non-raw blocks: %d" for a
// block of another codec.
Error DecodeRawBlock(const BlockPtr& block, NodePtr* node);

}  // namespace nolt::merkledag

#endif  // NOLT_MERKLEDAG_RAW_NODE_H_
