// Core: what the log-structured datastore shares with its transactions,
// batches, query workers and collector task: the engine, the close lock,
// the closed flag and the closing signal, and the garbage-collection
// settings. Held through shared pointers, so that a stream or transaction
// that outlives the store object still finds it. Safe for concurrent use.
#ifndef NOLT_STORES_BADGERDS_CORE_H_
#define NOLT_STORES_BADGERDS_CORE_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "stores/badgerds/engine.h"

namespace nolt::badgerds {

// "datastore closed"
extern const Error ErrClosed;

using ReadLock = std::shared_lock<std::shared_mutex>;

struct Core {
  std::unique_ptr<Engine> db;
  // Held for reading by every operation, for writing by Close.
  std::shared_mutex close_lk;
  bool closed = false;  // guarded by close_lk
  std::once_flag close_once;
  // Raised when closing begins: stops the collector and query workers.
  ContextPtr closing;
  CancelFunc signal_closing;
  // The same, for the check every operation makes without a lock.
  std::atomic<bool> closing_flag{false};

  double gc_discard_ratio = 0.5;
  std::chrono::nanoseconds gc_sleep{0};
  std::chrono::nanoseconds gc_interval{0};

  Core() { std::tie(closing, signal_closing) = Context::WithCancel(Context::Background()); }

  // Takes close_lk for reading; ErrClosed (and no lock) once closed. The
  // lock prefers readers, so operations give up at once while a Close
  // waits rather than keep it out.
  Error Enter(ReadLock* l) {
    if (closing_flag.load(std::memory_order_acquire)) return ErrClosed;
    *l = ReadLock(close_lk);
    if (closed) {
      l->unlock();
      return ErrClosed;
    }
    return Error();
  }
};

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_CORE_H_
