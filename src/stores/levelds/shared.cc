/*
 * Gates entry to the database and keeps the registry of iterators and snapshots that must be
 * released before it closes.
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
  // Close may have finished while this call waited for the lock.
  if (closed) {
    l->unlock();
    return ErrClosed;
  }
  return Error();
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
  for (Releasable* r : live_) r->Release();
  live_.clear();
  // The database uses the environment, so it goes first.
  db.reset();
  mem_env.reset();
  closed = true;
}

}  // namespace nolt::levelds
