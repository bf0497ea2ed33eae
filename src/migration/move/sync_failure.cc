/*
 * Keeps a pool's first sync error under a mutex, beside an atomic flag readable without it.
 */
#include "migration/move/sync_failure.h"

namespace nolt::migration {

bool SyncFailure::Record(const Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  // Relaxed is enough: writers hold mu_.
  if (failed_.load(std::memory_order_relaxed)) return false;
  first_ = err;
  failed_.store(true, std::memory_order_release);
  return true;
}

Error SyncFailure::first() const {
  std::lock_guard<std::mutex> l(mu_);
  return first_;
}

}  // namespace nolt::migration
