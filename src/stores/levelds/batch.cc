/*
 * Gathers writes in memory without touching the database, so a closed store goes unnoticed until
 * Commit, the one step that takes the close lock.
 */
#include "stores/levelds/batch.h"

namespace nolt::levelds {

Error LevelDBBatch::Put(const Key& key, std::string_view value) {
  batch_.Put(key.String(), leveldb::Slice(value.data(), value.size()));
  return Error();
}

Error LevelDBBatch::Delete(const Key& key) {
  batch_.Delete(key.String());
  return Error();
}

Error LevelDBBatch::Commit() {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  leveldb::WriteOptions wo;
  wo.sync = sync_writes_;
  return StatusError(shared_->db->Write(wo, &batch_));
}

}  // namespace nolt::levelds
