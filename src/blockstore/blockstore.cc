/*
 * Stores blocks in a datastore under their multihash and translates datastore errors into this
 * layer's own. Reads and writes run in the caller's thread, while AllKeysChan starts a task that
 * turns stored keys back into CIDs and sends them through a bounded CidListing. That task must end
 * the listing with an outcome, because readers rely on it to tell a full listing from a partial
 * one. The destructor joins these tasks, so a listing has to be drained or its context ended
 * first.
 */
#include "blockstore/blockstore.h"

#include "base/format.h"
#include "blockkeys/base32.h"
#include "blockkeys/block_key.h"
#include "datastore/keytransform/keytransform.h"
#include "log/log.h"

namespace nolt::blockstore {

const Error ErrNotFound = Error::New("blockstore: block not found");
const Error ErrHashMismatch = Error::New("block in storage has different hash than requested");

const Key& BlockPrefix() {
  // Never deleted, so the reference stays valid even while other static objects are being
  // destroyed.
  static const Key* prefix = new Key(NewKey("/blocks"));
  return *prefix;
}

namespace {

// The key of a CID's block inside the "/blocks" view: its multihash.
Key BlockKey(const Cid& cid) { return MultihashToDsKey(cid.HashView()); }

const log::Logger& Log() {
  static const log::Logger& lg = log::GetLogger("blockstore");
  return lg;
}

class KeyedBlockstore final : public Blockstore {
 public:
  explicit KeyedBlockstore(std::shared_ptr<Batching> ds) : ds_(std::move(ds)) {}
  ~KeyedBlockstore() override {
    (void)tasks_.Wait();  // the listings report through their streams; only the join matters
  }

  Error Get(const Cid& cid, BlockPtr* block) override {
    if (!cid.Defined()) {
      Log().Error("undefined cid in blockstore");
      return ErrNotFound;
    }
    std::string data;
    if (Error err = ds_->Get(BlockKey(cid), &data)) {
      // The unqualified ErrNotFound is this namespace's own, which hides the datastore's; the
      // layers above test for this one.
      if (Is(err, nolt::ErrNotFound)) return ErrNotFound;
      return err;
    }
    if (hash_on_read_.load(std::memory_order_relaxed)) {
      Cid sum;
      // Hashes the data again with the CID's own prefix, so the result equals the requested CID
      // only if the bytes still match it.
      if (Error err = cid.Prefix().Sum(data, &sum)) return err;
      if (!sum.Equals(cid)) return ErrHashMismatch;
    }
    *block = NewBlockWithCid(std::move(data), cid);
    return Error();
  }

  Error Has(const Cid& cid, bool* has) override { return ds_->Has(BlockKey(cid), has); }

  Error GetSize(const Cid& cid, int64_t* size) override {
    Error err = ds_->GetSize(BlockKey(cid), size);
    if (Is(err, nolt::ErrNotFound)) {
      *size = -1;
      return ErrNotFound;
    }
    return err;
  }

  Error Put(const BlockPtr& block) override {
    const Key key = BlockKey(block->Cid());
    bool exists = false;
    // A block already stored is not written again, since the same multihash means the same bytes.
    // If the check itself fails, the write goes ahead and its result counts.
    if (Error err = ds_->Has(key, &exists); !err && exists) return Error();
    return ds_->Put(key, block->RawData());
  }

  Error PutMany(const std::vector<BlockPtr>& blocks) override {
    std::unique_ptr<Batch> batch;
    if (Error err = ds_->Batch(&batch)) return err;
    for (const BlockPtr& b : blocks) {
      const Key key = BlockKey(b->Cid());
      bool exists = false;
      if (Error err = ds_->Has(key, &exists); !err && exists) continue;
      if (Error err = batch->Put(key, b->RawData())) return err;
    }
    // Nothing is committed if an earlier step returned; an error from the existence check does not
    // stop the batch, it only means the block is put.
    return batch->Commit();
  }

  Error DeleteBlock(const Cid& cid) override { return ds_->Delete(BlockKey(cid)); }

  Error AllKeysChan(const ContextPtr& ctx, CidStream* out) override {
    query::Query q;
    q.keys_only = true;
    query::ResultsPtr results;
    if (Error err = ds_->Query(q, &results)) return err;
    auto output = std::make_shared<CidListing>(kAllKeysBuffer);
    *out = output;
    // Shared with the task, which goes on using the results after this call has returned.
    std::shared_ptr<query::Results> res(std::move(results));
    tasks_.Go([ctx, res, output] {
      // A result carrying an error ends the listing as a failure: the
      // keys after it were never seen, so the listing is not the store.
      Error outcome;
      query::Result r;
      while (true) {
        if (ctx->Done()) {
          outcome = ctx->Err();
          break;
        }
        if (!res->NextSync(&r)) break;
        if (r.error) {
          Log().Errorf("blockstore.AllKeysChan got err: %s", r.error);
          outcome = r.error;
          break;
        }
        std::string mh;
        const std::string_view text = r.key;
        // Drops the leading slash, so "/ABC" is decoded as "ABC". The empty case is kept apart
        // because substr(1) on an empty view throws.
        if (Error err = Base32Decode(text.empty() ? text : text.substr(1), &mh)) {
          Log().Warnf("error parsing key from binary: %s", err);
          // A key that does not decode is left out without failing the listing, which can still
          // end in success.
          continue;
        }
        // The key holds only the multihash, so the codec and version of the CID used to store the
        // block cannot be recovered.
        if (!output->Send(cid::NewCidV1(cid::kRaw, mh), ctx.get())) {
          // Send may give up without a context error; the substitute error keeps a cut-off listing
          // from looking complete.
          outcome = ctx->Err() ? ctx->Err() : Error::New("key listing abandoned");
          break;
        }
      }
      // Releasing the query can report what the stream could not.
      if (Error err = res->Close(); err && !outcome) outcome = err;
      // Comes after Close so that its error can be recorded, and is reached from every exit of the
      // loop, so a reader is not left waiting.
      output->End(outcome);
    });
    return Error();
  }

  // Relaxed order is enough because the flag guards no other data; a Get running at the same time
  // may see either value.
  void HashOnRead(bool enabled) override {
    hash_on_read_.store(enabled, std::memory_order_relaxed);
  }

 private:
  // Already the "/blocks" view, so the keys built here carry no prefix.
  const std::shared_ptr<Batching> ds_;
  std::atomic<bool> hash_on_read_{false};
  TaskGroup tasks_;
};

}  // namespace

BlockstorePtr NewBlockstore(std::shared_ptr<Datastore> repo) {
  return std::make_shared<KeyedBlockstore>(keytransform::Wrap(std::move(repo), BlockPrefix()));
}

}  // namespace nolt::blockstore
