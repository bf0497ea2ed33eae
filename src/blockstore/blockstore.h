// Blockstore: blocks by CID over a datastore, and the keyed store that
// implements it over the repository's datastore.
//
// The keyed store looks every block up under its multihash: the key is "/"
// followed by the base32 text of the CID's multihash, below the "/blocks"
// view it is given. Blocks stored under whole-CID keys are not seen. It is
// as safe for concurrent use as its datastore (the repository's is).
#ifndef NOLT_BLOCKSTORE_BLOCKSTORE_H_
#define NOLT_BLOCKSTORE_BLOCKSTORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "blockkeys/cid.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "format/block.h"

namespace nolt::blockstore {

// "blockstore: block not found"
extern const Error ErrNotFound;
// "block in storage has different hash than requested"
extern const Error ErrHashMismatch;

// "/blocks": where the repository keeps its blocks.
const Key& BlockPrefix();

// Capacity of the AllKeysChan output.
inline constexpr size_t kAllKeysBuffer = 128;

using CidStream = std::shared_ptr<Channel<Cid>>;

class Blockstore {
 public:
  virtual ~Blockstore() = default;

  // ErrNotFound when no block is stored for the CID.
  virtual Error Get(const Cid& cid, BlockPtr* block) = 0;
  virtual Error Has(const Cid& cid, bool* has) = 0;
  // -1 and ErrNotFound when no block is stored.
  virtual Error GetSize(const Cid& cid, int64_t* size) = 0;
  virtual Error Put(const BlockPtr& block) = 0;
  virtual Error PutMany(const std::vector<BlockPtr>& blocks) = 0;
  virtual Error DeleteBlock(const Cid& cid) = 0;
  // A stream of the CIDs of all stored blocks (as raw-codec version-1
  // CIDs of the stored multihashes), closed at the end or when `ctx` ends.
  virtual Error AllKeysChan(const ContextPtr& ctx, CidStream* out) = 0;
  virtual void HashOnRead(bool enabled) = 0;
};

using BlockstorePtr = std::shared_ptr<Blockstore>;

// The keyed store over the repository datastore `repo`, seen through the
// "/blocks" prefix transform. Hash-on-read starts off.
BlockstorePtr NewBlockstore(std::shared_ptr<Datastore> repo);

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_BLOCKSTORE_H_
