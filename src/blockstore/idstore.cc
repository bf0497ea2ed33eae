/*
 * Serves identity-hash CIDs straight from their digest. Every IdStore method defined here asks
 * ExtractContents first and turns to the layer below only when it says no.
 */
#include "blockstore/idstore.h"

#include "blockkeys/multihash.h"

namespace nolt::blockstore {

bool ExtractContents(const Cid& cid, std::string* data) {
  multihash::Decoded d;
  // An undecodable multihash counts as "not identity", so the layer below gets to answer for it.
  if (multihash::Decode(cid.HashView(), &d)) return false;
  if (d.code != multihash::kIdentity) return false;
  if (data != nullptr) data->assign(d.digest);
  return true;
}

Error IdStore::Get(const Cid& cid, BlockPtr* block) {
  std::string data;
  if (ExtractContents(cid, &data)) {
    *block = NewBlockWithCid(std::move(data), cid);
    return Error();
  }
  return below_->Get(cid, block);
}

Error IdStore::Has(const Cid& cid, bool* has) {
  if (ExtractContents(cid, nullptr)) {
    *has = true;
    return Error();
  }
  return below_->Has(cid, has);
}

Error IdStore::GetSize(const Cid& cid, int64_t* size) {
  std::string data;
  if (ExtractContents(cid, &data)) {
    *size = static_cast<int64_t>(data.size());
    return Error();
  }
  return below_->GetSize(cid, size);
}

Error IdStore::Put(const BlockPtr& block) {
  // Success without a write: Get can rebuild the block from its CID alone.
  if (ExtractContents(block->Cid(), nullptr)) return Error();
  return below_->Put(block);
}

Error IdStore::PutMany(const std::vector<BlockPtr>& blocks) {
  std::vector<BlockPtr> stored;
  for (const BlockPtr& b : blocks) {
    if (!ExtractContents(b->Cid(), nullptr)) stored.push_back(b);
  }
  // A batch left empty by the filtering never reaches the layer below.
  if (stored.empty()) return Error();
  return below_->PutMany(stored);
}

Error IdStore::DeleteBlock(const Cid& cid) {
  // Nothing to delete, so Has still answers true afterwards.
  if (ExtractContents(cid, nullptr)) return Error();
  return below_->DeleteBlock(cid);
}

}  // namespace nolt::blockstore
