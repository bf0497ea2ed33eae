/*
 * Runs one transaction over three column families that share their keys: the value, its encoded
 * size and, for entries with a time-to-live, the expiry. Reads go through txn_ in a read-write
 * transaction and straight to the database otherwise, with gets and iterators sharing snapshot_.
 * Writes keep the families in step and stay pending in txn_ until Commit. Commit and Discard first
 * have the engine Forget the transaction, then End releases what it held; from then on done_ makes
 * Check refuse gets, writes and another Commit.
 */
#include "stores/badgerds/engine_txn.h"

#include <rocksdb/db.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include "stores/badgerds/engine.h"
#include "stores/badgerds/engine_iterator.h"
#include "stores/badgerds/expiry.h"

namespace nolt::badgerds {

const Error ErrDiscardedTxn =
    Error::New("This transaction has been discarded. Create a new one");

// Zero is kept for entries without expiry, so a result at or before the epoch becomes 1, which
// still reads as expired. Fractions are cut off: now at 100.7 s with a ttl of 1.5 s gives 102.
uint64_t ExpiryFromTTL(std::chrono::system_clock::time_point now, std::chrono::nanoseconds ttl) {
  const auto at = now + ttl;
  const int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 1;
}


EngineTxn::EngineTxn(Engine* engine, bool update, bool snapshot) : engine_(engine), update_(update) {
  if (update) {
    rocksdb::TransactionOptions to;
    to.set_snapshot = snapshot;
    txn_.reset(engine->db_->BeginTransaction(*engine->write_options_, to));
    // This snapshot belongs to txn_ and goes away with it. One taken from the database has to be
    // released by End, which own_snapshot_ records. With neither, snapshot_ stays null and reads
    // see the latest state.
    if (snapshot) snapshot_ = txn_->GetSnapshot();
  } else if (snapshot) {
    snapshot_ = engine->db_->GetSnapshot();
    own_snapshot_ = true;
  }
  engine->Register(this);
}

EngineTxn::~EngineTxn() { Discard(); }

Error EngineTxn::Check() const { return done_ ? ErrDiscardedTxn : Error(); }

Error EngineTxn::Get(std::string_view key, Item* item, bool for_update, bool value) {
  if (Error err = Check()) return err;
  rocksdb::ReadOptions ro;
  ro.snapshot = snapshot_;
  ro.verify_checksums = true;
  rocksdb::TransactionDB* db = engine_->db_.get();
  // Captures for_update by reference, so clearing it after the first read turns the expiry lookup
  // into a plain read.
  auto read = [&](rocksdb::ColumnFamilyHandle* cf, std::string* out) {
    if (txn_ == nullptr) return db->Get(ro, cf, key, out);
    if (for_update) return txn_->GetForUpdate(ro, cf, key, out);
    return txn_->Get(ro, cf, key, out);
  };
  // Without the value, the size comes from the sizes family, which keeps
  // the value log out of it.
  std::string data;
  rocksdb::Status s = read(value ? engine_->data_ : engine_->sizes_, &data);
  if (s.IsNotFound()) return ErrKeyNotFound;
  if (!s.ok()) return StatusError(s);
  // The data key's lock covers its side entries.
  for_update = false;
  uint64_t expires_at = 0;
  if (engine_->ttl_in_use()) {
    std::string enc;
    s = read(engine_->expiry_, &enc);
    if (s.ok()) {
      expires_at = DecodeUint64(enc);
      // An entry expiring at 102 is already gone at second 102. item is still untouched here, so a
      // miss leaves the caller's old contents in place.
      if (IsExpiredAt(expires_at, Seconds(engine_->Now()))) return ErrKeyNotFound;
    } else if (!s.IsNotFound()) {
      return StatusError(s);
    }
  }
  item->key.assign(key);
  if (value) {
    item->size = static_cast<int64_t>(data.size());
    item->value = std::move(data);
  } else {
    item->size = static_cast<int64_t>(DecodeUint64(data));
    item->value.clear();
  }
  item->expires_at = expires_at;
  return Error();
}

Error EngineTxn::Write(std::string_view key, std::string_view value, uint64_t expires_at) {
  if (Error err = Check()) return err;
  if (!update_) return ErrReadOnlyTxn;
  // Set before the write takes its key lock, so that a plain write that
  // queues behind this one sees the flag and clears the expiry entry.
  if (expires_at != 0) engine_->mark_ttl_in_use();
  rocksdb::Status s = txn_->Put(engine_->data_, key, value);
  if (s.ok()) s = txn_->Put(engine_->sizes_, key, EncodeUint64(value.size()));
  if (!s.ok()) return StatusError(s);
  // A plain write ends an earlier time-to-live: a leftover expiry entry would hide the new value
  // once the old time came.
  if (expires_at != 0) {
    s = txn_->Put(engine_->expiry_, key, EncodeUint64(expires_at));
  } else if (engine_->ttl_in_use()) {
    s = txn_->Delete(engine_->expiry_, key);
  }
  return StatusError(s);
}

Error EngineTxn::Set(std::string_view key, std::string_view value) { return Write(key, value, 0); }

Error EngineTxn::SetWithTTL(std::string_view key, std::string_view value,
                      std::chrono::nanoseconds ttl) {
  return Write(key, value, ExpiryFromTTL(engine_->Now(), ttl));
}

Error EngineTxn::Delete(std::string_view key) {
  if (Error err = Check()) return err;
  if (!update_) return ErrReadOnlyTxn;
  rocksdb::Status s = txn_->Delete(engine_->data_, key);
  if (s.ok()) s = txn_->Delete(engine_->sizes_, key);
  if (s.ok() && engine_->ttl_in_use()) s = txn_->Delete(engine_->expiry_, key);
  return StatusError(s);
}

std::unique_ptr<EngineIterator> EngineTxn::NewIterator(const IteratorOptions& options) {
  // Created before the read options are filled, because the bounds are pointers to slices inside
  // this object and must live as long as the RocksDB iterators it holds.
  std::unique_ptr<EngineIterator> it(new EngineIterator(options, Seconds(engine_->Now())));
  rocksdb::ReadOptions ro;
  ro.snapshot = snapshot_;
  // The library's default, stated: damaged blocks fail the walk.
  ro.verify_checksums = true;
  if (!it->options_.prefix.empty()) ro.iterate_lower_bound = &it->lower_slice_;
  if (it->has_upper_) ro.iterate_upper_bound = &it->upper_slice_;
  auto make = [&](rocksdb::ColumnFamilyHandle* cf) {
    return std::unique_ptr<rocksdb::Iterator>(
        txn_ != nullptr ? txn_->GetIterator(ro, cf) : engine_->db_->NewIterator(ro, cf));
  };
  // Without values the walk goes over the sizes family instead of the data.
  it->data_ = make(options.prefetch_values ? engine_->data_ : engine_->sizes_);
  if (engine_->ttl_in_use()) it->expiry_ = make(engine_->expiry_);
  return it;
}

Error EngineTxn::Commit() {
  if (Error err = Check()) return err;
  // When Forget answers false the transaction has already been ended elsewhere, so nothing is
  // committed.
  if (!engine_->Forget(this)) {
    done_ = true;
    return ErrDiscardedTxn;
  }
  Error err;
  if (txn_ != nullptr) {
    err = engine_->LogFailed();
    if (!err) err = engine_->Logged(txn_->Commit());
  }
  // Dropped before End, which would otherwise call Rollback on a transaction whose commit was
  // already attempted.
  txn_.reset();
  End();
  return err;
}

void EngineTxn::Discard() {
  if (done_) return;
  if (engine_->Forget(this)) End();
  done_ = true;
}

void EngineTxn::End() {
  done_ = true;
  if (txn_ != nullptr) txn_->Rollback();
  if (own_snapshot_ && snapshot_ != nullptr) engine_->db_->ReleaseSnapshot(snapshot_);
  snapshot_ = nullptr;
  txn_.reset();
}

}  // namespace nolt::badgerds
