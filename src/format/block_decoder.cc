/*
 * Decode picks a function by codec from a table that Register fills, so a codec must be registered
 * before its blocks can be decoded.
 */
#include "format/block_decoder.h"

#include <mutex>

#include "base/format.h"

namespace nolt {

Error BlockDecoder::Decode(const BlockPtr& block, NodePtr* node) const {
  if (auto already = std::dynamic_pointer_cast<const Node>(block)) {
    *node = std::move(already);
    return Error();
  }
  const uint64_t codec = block->Cid().Type();
  DecodeBlockFunc decode;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = decoders_.find(codec);
    if (it == decoders_.end()) return Errorf("unrecognized object type: %d", codec);
    // The copy stays valid if Register replaces the entry once the lock is gone.
    decode = it->second;
  }
  return decode(block, node);
}

void BlockDecoder::Register(uint64_t codec, DecodeBlockFunc decode) {
  std::unique_lock<std::shared_mutex> l(mu_);
  decoders_[codec] = std::move(decode);
}

BlockDecoder& DefaultBlockDecoder() {
  // Never deleted, so it stays usable during static destruction.
  static BlockDecoder* registry = new BlockDecoder();
  return *registry;
}

}  // namespace nolt
