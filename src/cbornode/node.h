// cbornode::Node: a decoded dag-cbor node. Its links are every tag-42 item
// anywhere in the value (each occurrence once, no names), in depth-first
// order. DecodeBlock is the registry's decoder for dag-cbor.
//
// Only the links are kept: reading a DAG needs nothing else, and neither
// the value tree nor the list of value paths is built (the paths of a
// deeply nested value would take memory quadratic in its size).
// Immutable once built; safe for concurrent use.
#ifndef NOLT_CBORNODE_NODE_H_
#define NOLT_CBORNODE_NODE_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "format/block.h"
#include "format/node.h"

namespace nolt::cbornode {

// "link value was empty"
extern const Error ErrEmptyLink;
// "invalid multibase on WEFT link"
extern const Error ErrInvalidMultibase;
// "link value should have been bytes"
extern const Error ErrInvalidLink;

class Node final : public nolt::Node {
 public:
  Node(BlockPtr block, std::vector<Link> links)
      : block_(std::move(block)), links_(std::move(links)) {}

  const std::string& RawData() const override { return block_->RawData(); }
  const nolt::Cid& Cid() const override { return block_->Cid(); }
  std::vector<Link> Links() const override { return links_; }

 private:
  const BlockPtr block_;
  const std::vector<Link> links_;
};

Error DecodeBlock(const BlockPtr& block, NodePtr* node);

// The links of the dag-cbor bytes `data`.
Error ReadLinks(std::string_view data, std::vector<Link>* links);

}  // namespace nolt::cbornode

#endif  // NOLT_CBORNODE_NODE_H_
