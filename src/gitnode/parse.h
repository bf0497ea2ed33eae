// Decoding of git objects stored as blocks of the codec git-raw: the bytes
// of a loose git object, uncompressed ("commit 213\0tree ...").
// Stateless; safe for concurrent use.
#ifndef NOLT_GITNODE_PARSE_H_
#define NOLT_GITNODE_PARSE_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "format/block.h"
#include "format/node.h"
#include "gitnode/reader.h"

namespace nolt::gitnode {

// The most bytes ParseObject reads from a stream.
inline constexpr size_t kMaxStreamObjectSize = size_t{64} << 20;

// The block's CID must be git-raw over a 20-byte SHA-1 ("invalid CID
// prefix"); the node keeps the block's CID and bytes. A blob or tree whose
// header declares more bytes than the block holds fails with an error that
// Is ErrObjectTooLarge and names the CID.
Error DecodeBlock(const BlockPtr& block, NodePtr* node);

// Parses one object from `in`, reading at most kMaxStreamObjectSize bytes
// (more, or a header declaring more: ErrObjectTooLarge). The node's bytes
// are those read and its CID their SHA-1.
Error ParseObject(Reader& in, NodePtr* node);

// ParseObject over bytes in memory.
Error ParseObjectBytes(std::string_view data, NodePtr* node);

}  // namespace nolt::gitnode

#endif  // NOLT_GITNODE_PARSE_H_
