// SharedBarrier: one sync of the whole file system shared by the movers of
// a pool. A mover that needs its changes durable calls Sync; when other
// movers call at about the same time, one of them runs the sync for all,
// so that a pool of N movers does not queue N syncs of the same disk.
//
// A call returns only after a sync that started after the call began has
// ended, so every change made before the call is covered. The first failed
// sync is final: that call and every later one return its error.
//
// Safe for concurrent use.
#ifndef NOLT_MIGRATION_MOVE_SHARED_BARRIER_H_
#define NOLT_MIGRATION_MOVE_SHARED_BARRIER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

#include "base/error.h"

namespace nolt::migration {

class SharedBarrier {
 public:
  SharedBarrier() = default;
  SharedBarrier(const SharedBarrier&) = delete;
  SharedBarrier& operator=(const SharedBarrier&) = delete;

  // Makes the changes made before the call durable, by running `sync` on
  // this thread or by waiting for another caller's run of it.
  Error Sync(const std::function<Error()>& sync);

  // How many syncs have started, and how many calls wait for one; for
  // tests.
  uint64_t runs() const;
  size_t TEST_Waiting() const;

 private:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  mutable std::mutex mu_;
  std::condition_variable ended_;
  uint64_t started_ = 0;  // syncs started; guarded by mu_
  uint64_t done_ = 0;     // the last sync ended; guarded by mu_
  bool running_ = false;  // guarded by mu_
  size_t waiting_ = 0;    // guarded by mu_
  uint64_t failed_at_ = kNever;  // the first failed sync; guarded by mu_
  Error failure_;               // guarded by mu_
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_SHARED_BARRIER_H_
