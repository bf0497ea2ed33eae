/*
 * Collects puts and deletes in memory under each key's string form, then hands them to the
 * database in one write.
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
  // Refuses a closed store; the lock is then held until the write returns.
  if (Error err = shared_->Enter(&l)) return err;
  return StatusError(shared_->Write(sync_writes_, &batch_));
}

}  // namespace nolt::levelds
