// ProtoNode: a decoded dag-pb node, its data bytes and its links sorted by
// name. DecodeProtobufBlock builds one from a block; it is the decoder the
// codec registry holds for dag-pb.
//
// Immutable once built; safe for concurrent use.
#ifndef NOLT_MERKLEDAG_PROTO_NODE_H_
#define NOLT_MERKLEDAG_PROTO_NODE_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "format/block.h"
#include "format/node.h"

namespace nolt::merkledag {

class ProtoNode final : public Node {
 public:
  ProtoNode(BlockPtr block, std::string data, std::vector<Link> links)
      : block_(std::move(block)), data_(std::move(data)), links_(std::move(links)) {}

  const std::string& RawData() const override { return block_->RawData(); }
  const nolt::Cid& Cid() const override { return block_->Cid(); }
  std::vector<Link> Links() const override { return links_; }

  // The node's own data (the Data field; empty when absent).
  const std::string& Data() const { return data_; }

 private:
  const BlockPtr block_;
  const std::string data_;
  const std::vector<Link> links_;
};

// Decodes a dag-pb block. Failures read "failed to decode Protocol
// Buffers: incorrectly formatted merkledag node: " followed by the cause.
Error DecodeProtobufBlock(const BlockPtr& block, NodePtr* node);

}  // namespace nolt::merkledag

#endif  // NOLT_MERKLEDAG_PROTO_NODE_H_
