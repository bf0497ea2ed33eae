/*
 * Sends reads, writes and cursors either straight to the database or through a transaction's
 * private view. A transaction keeps its writes in a sorted map, where an empty optional marks a
 * deletion; reads consult that map before the snapshot. Commit turns the map into one batch, then
 * ends the transaction through Discard, whose Drop call leads back to Release for the snapshot.
 */
#include "stores/levelds/ops.h"

#include <leveldb/write_batch.h>

#include "datastore/datastore.h"

namespace nolt::levelds {

namespace {

leveldb::Slice ToSlice(std::string_view s) { return {s.data(), s.size()}; }

// Reads verify the checksums of the blocks they touch: damage is an error,
// never a different value.
leveldb::ReadOptions Checked(const leveldb::Snapshot* snapshot = nullptr) {
  leveldb::ReadOptions ro;
  ro.verify_checksums = true;
  ro.snapshot = snapshot;
  return ro;
}

Error ReadError(const leveldb::Status& s) {
  if (s.IsNotFound()) return ErrNotFound;
  return StatusError(s);
}

}  // namespace

const Error ErrTxnDone = Error::New("leveldb: transaction already closed");

Error DbOps::Get(std::string_view key, std::string* value) {
  return ReadError(shared_->db->Get(Checked(), ToSlice(key), value));
}

Error DbOps::Has(std::string_view key, bool* exists) {
  // The library has no existence test of its own; a read answers it.
  std::string value;
  leveldb::Status s = shared_->db->Get(Checked(), ToSlice(key), &value);
  *exists = s.ok();
  // Absence is an answer, not a failure; any other error is returned with *exists already false.
  if (s.IsNotFound()) return Error();
  return StatusError(s);
}

Error DbOps::Put(std::string_view key, std::string_view value, bool sync) {
  leveldb::WriteBatch batch;
  batch.Put(ToSlice(key), ToSlice(value));
  return StatusError(shared_->Write(sync, &batch));
}

Error DbOps::Delete(std::string_view key, bool sync) {
  leveldb::WriteBatch batch;
  batch.Delete(ToSlice(key));
  return StatusError(shared_->Write(sync, &batch));
}

std::unique_ptr<Cursor> DbOps::NewCursor(std::string start, std::string limit) {
  return NewDbCursor(shared_, nullptr, std::move(start), std::move(limit));
}

TxnOps::TxnOps(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  snapshot_ = shared_->db->GetSnapshot();
  // Registering lets CloseLocked give the snapshot back while the database is still open.
  shared_->Register(this);
}

TxnOps::~TxnOps() { shared_->Drop(this); }

void TxnOps::Release() {
  if (snapshot_ != nullptr && shared_->db != nullptr) shared_->db->ReleaseSnapshot(snapshot_);
  snapshot_ = nullptr;
}

Error TxnOps::Get(std::string_view key, std::string* value) {
  if (done_) return ErrTxnDone;
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    // Deleted in this transaction: the snapshot may still hold the key, so the lookup must stop
    // here.
    if (!it->second) return ErrNotFound;
    *value = *it->second;
    return Error();
  }
  return ReadError(shared_->db->Get(Checked(snapshot_), ToSlice(key), value));
}

Error TxnOps::Has(std::string_view key, bool* exists) {
  std::string value;
  Error err = Get(key, &value);
  *exists = !err;
  return Is(err, ErrNotFound) ? Error() : err;
}

Error TxnOps::Put(std::string_view key, std::string_view value, bool) {
  if (done_) return ErrTxnDone;
  pending_.insert_or_assign(std::string(key), std::string(value));
  return Error();
}

Error TxnOps::Delete(std::string_view key, bool) {
  if (done_) return ErrTxnDone;
  // The marker replaces an earlier Put of the same key, so each key reaches the batch once, with
  // its last state.
  pending_.insert_or_assign(std::string(key), std::nullopt);
  return Error();
}

std::unique_ptr<Cursor> TxnOps::NewCursor(std::string start, std::string limit) {
  // The pending writes are copied, so later writes of the transaction do
  // not disturb a walk in progress.
  PendingWrites in_range;
  for (auto it = pending_.lower_bound(start); it != pending_.end(); ++it) {
    // With start "b" and limit "d", pending keys a, b and d yield only b: lower_bound skips a, and
    // d ends the loop.
    if (!limit.empty() && it->first >= limit) break;
    in_range.emplace_back(it->first, it->second);
  }
  // start and limit are moved from here, so the range above has to be collected first.
  auto base = NewDbCursor(shared_, snapshot_, std::move(start), std::move(limit));
  return NewMergeCursor(std::move(base), std::move(in_range));
}

Error TxnOps::Commit() {
  if (done_) return ErrTxnDone;
  leveldb::WriteBatch batch;
  for (const auto& [key, value] : pending_) {
    if (value) {
      batch.Put(key, *value);
    } else {
      batch.Delete(key);
    }
  }
  Error err;
  if (!pending_.empty()) err = StatusError(shared_->Write(/*sync=*/true, &batch));
  // Runs after a failed write too: the pending writes are gone and a second Commit returns
  // ErrTxnDone.
  Discard();
  return err;
}

void TxnOps::Discard() {
  done_ = true;
  pending_.clear();
  shared_->Drop(this);
}

}  // namespace nolt::levelds
