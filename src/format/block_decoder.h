// BlockDecoder: the codec registry that turns a block into a node by the
// codec of the block's CID. DefaultBlockDecoder() is the one process-wide
// registry; the built-in codecs are put in by RegisterBuiltinCodecs()
// (merkledag/builtin_codecs.h) at process start, plug-ins add theirs when
// they are injected.
//
// Safe for concurrent use: lookups take a shared lock, Register an
// exclusive one. The lock is not held while a decode function runs.
#ifndef NOLT_FORMAT_BLOCK_DECODER_H_
#define NOLT_FORMAT_BLOCK_DECODER_H_

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "format/block.h"
#include "format/node.h"

namespace nolt {

// Decodes one block into a fresh node. Must be safe for concurrent use.
using DecodeBlockFunc = std::function<Error(const BlockPtr& block, NodePtr* node)>;

class BlockDecoder {
 public:
  BlockDecoder() = default;
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // A block that already is a node is returned as it is. Otherwise the
  // function registered for the codec of the block's CID decodes it; no
  // such function fails with "unrecognized object type: %d".
  Error Decode(const BlockPtr& block, NodePtr* node) const;

  // Adds or replaces the function for `codec`.
  void Register(uint64_t codec, DecodeBlockFunc decode);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, DecodeBlockFunc> decoders_;
};

// The process-wide registry.
BlockDecoder& DefaultBlockDecoder();

}  // namespace nolt

#endif  // NOLT_FORMAT_BLOCK_DECODER_H_
