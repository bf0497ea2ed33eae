// Node: a decoded DAG node, that is a block whose links to other blocks
// are known. Link: one such link. Decoders build a fresh node per call.
//
// Nodes are immutable once built and safe for concurrent use.
#ifndef NOLT_FORMAT_NODE_H_
#define NOLT_FORMAT_NODE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blockkeys/cid.h"
#include "format/block.h"

namespace nolt {

struct Link {
  std::string name;  // may be empty
  uint64_t size = 0;  // the linked DAG's size where the codec records one
  nolt::Cid cid;
};

// Of the node operations only those that reading a DAG needs are offered:
// the block's own (Cid, RawData, String) and Links.
class Node : public Block {
 public:
  // The links in the order the codec gives them.
  virtual std::vector<Link> Links() const = 0;
};

using NodePtr = std::shared_ptr<const Node>;

}  // namespace nolt

#endif  // NOLT_FORMAT_NODE_H_
