/*
 * Wraps a raw block as a node without parsing or copying its bytes, after checking that its codec
 * is raw.
 */
#include "merkledag/raw_node.h"

#include "base/format.h"
#include "blockkeys/cid.h"

namespace nolt::merkledag {

Error DecodeRawBlock(const BlockPtr& block, NodePtr* node) {
  const uint64_t codec = block->Cid().Type();
  if (codec != cid::kRaw) {
    return Errorf("raw nodes cannot be decoded from non-raw blocks: %d", codec);
  }
  *node = std::make_shared<const RawNode>(block);
  return Error();
}

}  // namespace nolt::merkledag
