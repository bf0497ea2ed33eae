// The dag-pb decoder over arbitrary bytes: never crash; a node that decodes
// has its links sorted by name, and a failure carries the decoder's
// outer texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "format/block.h"
#include "merkledag/proto_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  static const nolt::Cid kCid = nolt::cid::NewCidV1(
      nolt::cid::kDagProtobuf, nolt::multihash::Encode(nolt::multihash::kSha2_256, std::string(32, 'x')));
  nolt::NodePtr node;
  nolt::Error err = nolt::merkledag::DecodeProtobufBlock(nolt::NewBlockWithCid(in, kCid), &node);
  if (err) {
    if (!err.message().starts_with("failed to decode Protocol Buffers: incorrectly formatted "
                                   "merkledag node: ")) {
      std::abort();
    }
    return 0;
  }
  const auto links = node->Links();
  for (size_t i = 1; i < links.size(); i++) {
    if (links[i].name < links[i - 1].name) std::abort();
  }
  if (node->RawData() != in) std::abort();
  return 0;
}
