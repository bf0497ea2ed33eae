/*
 * Passes writes to an engine batch, entering the core's close lock for each call, while finished_
 * tells the destructor whether the batch still has to be cancelled and reported.
 */
#include "stores/badgerds/batch.h"

#include "log/log.h"

namespace nolt::badgerds {

DatastoreBatch::~DatastoreBatch() {
  if (finished_) return;
  batch_->Cancel();
  log::GetLogger("badger").Error("batch not committed or canceled");
}

Error DatastoreBatch::Put(const Key& key, std::string_view value) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  finished_ = false;
  return batch_->Set(key.String(), value);
}

Error DatastoreBatch::Delete(const Key& key) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  finished_ = false;
  return batch_->Delete(key.String());
}

Error DatastoreBatch::Commit() {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  // Set before the flush, so a batch whose commit failed is not reported again as dropped; a later
  // Put or Delete clears it.
  finished_ = true;
  if (Error err = batch_->Flush()) {
    batch_->Cancel();
    return err;
  }
  return Error();
}

Error DatastoreBatch::Cancel() {
  finished_ = true;
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  batch_->Cancel();
  return Error();
}

}  // namespace nolt::badgerds
