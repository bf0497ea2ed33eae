/*
 * Fills the default block decoder with one decode function per built-in codec; the once flag makes
 * concurrent callers wait until the first registration has finished.
 */
#include "merkledag/builtin_codecs.h"

#include <mutex>

#include "blockkeys/cid.h"
#include "cbornode/node.h"
#include "format/block_decoder.h"
#include "merkledag/proto_node.h"
#include "merkledag/raw_node.h"

namespace nolt::merkledag {

void RegisterBuiltinCodecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    BlockDecoder& registry = DefaultBlockDecoder();
    registry.Register(cid::kDagProtobuf, DecodeProtobufBlock);
    registry.Register(cid::kRaw, DecodeRawBlock);
    registry.Register(cid::kDagCBOR, cbornode::DecodeBlock);
  });
}

}  // namespace nolt::merkledag
