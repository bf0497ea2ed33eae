/*
 * Answers from a cached entry where that is enough, and otherwise asks the store below and records
 * what it learned. An entry says absent, present with unknown size, or present with size; no entry
 * means nothing is known. Entries change only after the store has given a definite answer, so an
 * error other than not-found is never cached as absence.
 */
#include "blockstore/arc_cache.h"

#include "log/log.h"

namespace nolt::blockstore {

namespace {
const log::Logger& Log() {
  static const log::Logger& lg = log::GetLogger("blockstore");
  return lg;
}
}  // namespace

Error ArcCache::Get(const Cid& cid, BlockPtr* block) {
  if (!cid.Defined()) {
    Log().Error("undefined cid in arc cache");
    return ErrNotFound;
  }
  // The multihash is the cache key, so CIDs that differ only in version or codec share one entry.
  const std::string mh = cid.Hash();
  // Only an absent entry can answer here; a present one still needs the read, because the cache
  // holds no data.
  if (auto e = cache_.Get(mh); e && !e->has) return ErrNotFound;
  Error err = below_->Get(cid, block);
  if (Is(err, ErrNotFound)) {
    CacheHave(mh, false);
  } else if (!err) {
    CacheSize(mh, static_cast<int64_t>((*block)->RawData().size()));
  }
  return err;
}

Error ArcCache::Has(const Cid& cid, bool* has) {
  if (!cid.Defined()) {
    Log().Error("undefined cid in arccache");
    *has = false;
    return Error();
  }
  const std::string mh = cid.Hash();
  if (auto e = cache_.Get(mh)) {
    *has = e->has;
    return Error();
  }
  if (Error err = below_->Has(cid, has)) return err;
  CacheHave(mh, *has);
  return Error();
}

Error ArcCache::GetSize(const Cid& cid, int64_t* size) {
  if (!cid.Defined()) {
    Log().Error("undefined cid in arccache");
    *size = -1;
    return ErrNotFound;
  }
  const std::string mh = cid.Hash();
  if (auto e = cache_.Get(mh)) {
    if (!e->has) {
      *size = -1;
      return ErrNotFound;
    }
    // An entry made by Has carries size -1; it falls through to the store, and the answer then
    // replaces it with the real size.
    if (e->size >= 0) {
      *size = e->size;
      return Error();
    }
  }
  Error err = below_->GetSize(cid, size);
  if (Is(err, ErrNotFound)) {
    CacheHave(mh, false);
  } else if (!err) {
    CacheSize(mh, *size);
  }
  return err;
}

Error ArcCache::Put(const BlockPtr& block) {
  const std::string mh = block->Cid().Hash();
  if (auto e = cache_.Get(mh); e && e->has) return Error();
  if (Error err = below_->Put(block)) return err;
  CacheSize(mh, static_cast<int64_t>(block->RawData().size()));
  return Error();
}

Error ArcCache::PutMany(const std::vector<BlockPtr>& blocks) {
  std::vector<BlockPtr> missing;
  for (const BlockPtr& b : blocks) {
    // The cache is not updated inside this loop, so a block listed twice and not yet known as
    // present is passed down twice.
    if (auto e = cache_.Get(b->Cid().Hash()); e && e->has) continue;
    missing.push_back(b);
  }
  if (Error err = below_->PutMany(missing)) return err;
  for (const BlockPtr& b : missing) {
    CacheSize(b->Cid().Hash(), static_cast<int64_t>(b->RawData().size()));
  }
  return Error();
}

Error ArcCache::DeleteBlock(const Cid& cid) {
  const std::string mh = cid.Hash();
  if (auto e = cache_.Get(mh); e && !e->has) return Error();
  // Dropped before the delete, so that if the delete fails the cache knows nothing about the block
  // instead of still vouching for it.
  cache_.Remove(mh);
  Error err = below_->DeleteBlock(cid);
  if (!err) CacheHave(mh, false);
  return err;
}

}  // namespace nolt::blockstore
