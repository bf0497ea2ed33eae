#include "stores/levelds/transaction.h"

namespace nolt::levelds {

Transaction::Transaction(std::shared_ptr<Shared> shared)
    : shared_(shared),
      ops_(std::make_shared<TxnOps>(shared)),
      accessor_(shared, ops_, /*sync_writes=*/false) {}

Transaction::~Transaction() { Discard(); }

Error Transaction::Commit() {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Commit();
}

void Transaction::Discard() {
  // Close may already have released the snapshot; dropping is idempotent.
  ops_->Discard();
}

}  // namespace nolt::levelds
