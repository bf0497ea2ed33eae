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
#include <mutex>
#include <optional>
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

// The output of AllKeysChan: a bounded queue of CIDs and, once it has
// ended, how it ended. A listing that ends early (a read error of the
// store, the context ending) is not complete, and Err() says why; only a
// listing whose Err() is success may be taken as the whole store. One
// producer; safe for concurrent use.
class CidListing {
 public:
  explicit CidListing(size_t capacity) : keys_(capacity) {}

  // The next CID; nullopt at the end of the listing or when `ctx` ends.
  std::optional<Cid> Recv(Context* ctx = nullptr) { return keys_.Recv(ctx); }
  // After Recv has returned nullopt without `ctx` ending: success when
  // every stored key was listed, else the failure that ended the listing.
  Error Err() const {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

  // Producer side. Send gives up (false) when `ctx` ends; End records the
  // outcome and closes the queue, and is called once.
  bool Send(Cid c, Context* ctx) { return keys_.Send(std::move(c), ctx); }
  void End(const Error& err) {
    {
      std::lock_guard<std::mutex> l(mu_);
      err_ = err;
    }
    keys_.Close();
  }

 private:
  Channel<Cid> keys_;
  mutable std::mutex mu_;
  Error err_;
};

using CidStream = std::shared_ptr<CidListing>;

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
  // CIDs of the stored multihashes), ended when the listing is done, fails
  // or `ctx` ends; its Err() tells which.
  virtual Error AllKeysChan(const ContextPtr& ctx, CidStream* out) = 0;
  virtual void HashOnRead(bool enabled) = 0;
};

using BlockstorePtr = std::shared_ptr<Blockstore>;

// The keyed store over the repository datastore `repo`, seen through the
// "/blocks" prefix transform. Hash-on-read starts off.
BlockstorePtr NewBlockstore(std::shared_ptr<Datastore> repo);

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_BLOCKSTORE_H_
