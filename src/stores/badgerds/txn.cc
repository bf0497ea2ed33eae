/*
 * Puts the engine transaction behind the datastore's Txn interface. Each operation first enters
 * core_ with a local ReadLock that lasts until the method returns, and passes on the error if
 * entry is refused. It then hands the key's string form to txn_, or leaves the work to a helper
 * that runs on the same transaction.
 */
#include "stores/badgerds/txn.h"

#include "stores/badgerds/txn_ops.h"

namespace nolt::badgerds {

DatastoreTxn::~DatastoreTxn() { Discard(); }

Error DatastoreTxn::Commit() {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return txn_->Commit();
}

void DatastoreTxn::Discard() {
  ReadLock l;
  if (core_->Enter(&l)) return;  // closing ends the transaction itself
  txn_->Discard();
}

Error DatastoreTxn::Delete(const Key& key) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  // The engine deletes without looking the key up, so removing an absent key is no error.
  return txn_->Delete(key.String());
}

Error DatastoreTxn::Get(const Key& key, std::string* value) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return TxnGet(*txn_, key, value);
}

Error DatastoreTxn::GetSize(const Key& key, int64_t* size) {
  *size = -1;
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return TxnGetSize(*txn_, key, size);
}

Error DatastoreTxn::Has(const Key& key, bool* exists) {
  *exists = false;
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return TxnHas(*txn_, key, exists);
}

Error DatastoreTxn::Put(const Key& key, std::string_view value) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  // Set stores no expiry, so a Put over an entry with a time-to-live makes it permanent.
  return txn_->Set(key.String(), value);
}

Error DatastoreTxn::Query(const query::Query& q, query::ResultsPtr* results) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return RunQuery(core_, txn_, q, results);
}

Error DatastoreTxn::PutWithTTL(const Key& key, std::string_view value, std::chrono::nanoseconds ttl) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  // A ttl of zero or less does not mean forever: the entry counts as expired at once.
  return txn_->SetWithTTL(key.String(), value, ttl);
}

Error DatastoreTxn::SetTTL(const Key& key, std::chrono::nanoseconds ttl) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return TxnSetTTL(*txn_, key, ttl);
}

Error DatastoreTxn::GetExpiration(const Key& key, std::chrono::system_clock::time_point* expiration) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return TxnGetExpiration(*txn_, key, expiration);
}

Error DatastoreTxn::Sync(const Key&) {
  ReadLock l;
  // The outcome of Enter is the whole answer; pending writes still wait for Commit.
  return core_->Enter(&l);
}

}  // namespace nolt::badgerds
