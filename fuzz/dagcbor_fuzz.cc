// The dag-cbor decoder over arbitrary bytes: never crash, however deep the
// nesting or large the claimed lengths; every link it finds is a CID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "cbornode/node.h"
#include "format/block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  static const nolt::Cid kCid = nolt::cid::NewCidV1(
      nolt::cid::kDagCBOR, nolt::multihash::Encode(nolt::multihash::kSha2_256, std::string(32, 'x')));
  nolt::NodePtr node;
  if (nolt::cbornode::DecodeBlock(nolt::NewBlockWithCid(in, kCid), &node)) return 0;
  for (const nolt::Link& l : node->Links()) {
    nolt::Cid back;
    if (nolt::cid::Cast(l.cid.KeyString(), &back) || !(back == l.cid)) std::abort();
  }
  return 0;
}
