#include "stores/badgerds/engine_batch.h"

#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/write_batch.h>

#include "stores/badgerds/engine.h"
#include "stores/badgerds/expiry.h"

namespace nolt::badgerds {

EngineBatch::EngineBatch(Engine* engine)
    : engine_(engine), batch_(std::make_unique<rocksdb::WriteBatch>()) {}

EngineBatch::~EngineBatch() = default;

// Writes in a batch always clear the key's expiry entry: whether one exists
// is only known when the batch is applied.
Error EngineBatch::Set(std::string_view key, std::string_view value) {
  rocksdb::Status s = batch_->Put(engine_->data_, key, value);
  if (s.ok()) s = batch_->Put(engine_->sizes_, key, EncodeUint64(value.size()));
  if (s.ok()) s = batch_->Delete(engine_->expiry_, key);
  return StatusError(s);
}

Error EngineBatch::Delete(std::string_view key) {
  rocksdb::Status s = batch_->Delete(engine_->data_, key);
  if (s.ok()) s = batch_->Delete(engine_->sizes_, key);
  if (s.ok()) s = batch_->Delete(engine_->expiry_, key);
  return StatusError(s);
}

Error EngineBatch::Flush() {
  // Synced whatever the engine's setting: a batch is the unit that callers
  // rely on being durable once it is applied.
  rocksdb::WriteOptions wo = *engine_->write_options_;
  wo.sync = true;
  Error err = engine_->LogFailed();
  if (!err) err = engine_->Logged(engine_->db_->Write(wo, batch_.get()));
  batch_->Clear();
  return err;
}

void EngineBatch::Cancel() { batch_->Clear(); }

}  // namespace nolt::badgerds
