// SyncFailure: the first failed sync of a pool: a barrier of the direct
// path, a store's Sync on the generic path. After a write-back error the
// kernel may have dropped what it could not write, and a later sync that
// succeeds proves nothing about it: once one failed, no task of the pool
// removes an old name or key. Safe for concurrent use.
#ifndef NOLT_MIGRATION_MOVE_SYNC_FAILURE_H_
#define NOLT_MIGRATION_MOVE_SYNC_FAILURE_H_

#include <atomic>
#include <mutex>

#include "base/error.h"

namespace nolt::migration {

class SyncFailure {
 public:
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Records `err` unless a failure is recorded already; true when it was
  // the first.
  bool Record(const Error& err);
  // The first failure recorded; empty when none.
  Error first() const;

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  Error first_;  // guarded by mu_
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_SYNC_FAILURE_H_
