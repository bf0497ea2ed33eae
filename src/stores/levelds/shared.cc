/*
 * Guards the open database: Enter admits users under the read lock, Write counts writes, and the
 * registry lets either Drop or CloseLocked release a registered object, not both.
 */
#include "stores/levelds/shared.h"

namespace nolt::levelds {

const Error ErrClosed = Error::New("leveldb: closed");

Error StatusError(const leveldb::Status& s) {
  if (s.ok()) return Error();
  return Error::New(s.ToString());
}

Error Shared::Enter(ReadLock* l) {
  if (closing.load()) return ErrClosed;
  *l = ReadLock(close_lk);
  // Close may have finished between the first check and getting the lock.
  if (closed) {
    l->unlock();
    return ErrClosed;
  }
  return Error();
}

leveldb::Status Shared::Write(bool sync, leveldb::WriteBatch* batch) {
  writes_begun_.fetch_add(1);
  leveldb::WriteOptions wo;
  wo.sync = sync;
  leveldb::Status s = db->Write(wo, batch);
  if (s.ok() && sync) writes_synced_.fetch_add(1);
  return s;
}

bool Shared::AllWritesSynced() const {
  // Synced first: equal counts then mean that every write begun by the
  // second load had come back synced by the first.
  const uint64_t synced = writes_synced_.load();
  return synced == writes_begun_.load();
}

void Shared::Register(Releasable* r) {
  std::lock_guard<std::mutex> l(mu_);
  live_.insert(r);
}

void Shared::Drop(Releasable* r) {
  std::lock_guard<std::mutex> l(mu_);
  if (live_.erase(r) > 0) r->Release();
}

void Shared::CloseLocked() {
  std::lock_guard<std::mutex> l(mu_);
  // Release is called directly because Drop would lock mu_ a second time.
  for (Releasable* r : live_) r->Release();
  live_.clear();
  // The database goes before the in-memory storage, which it may still use while closing.
  db.reset();
  mem_env.reset();
  closed = true;
}

}  // namespace nolt::levelds
