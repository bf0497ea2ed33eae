// Context: a cancellation signal shared by the tasks of one operation.
//
// Contexts form a tree: cancelling one cancels all of its children. A
// context may carry a deadline, after which it counts as done. Blocking
// helpers (Channel, Wait) wake up when their context is cancelled.
// Safe for concurrent use; always held through ContextPtr.
#ifndef NOLT_BASE_CONTEXT_H_
#define NOLT_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace nolt {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static ContextPtr Background();
  // A child that is cancelled by `cancel` or when the parent is.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // A child that is also done at `deadline` (or the parent's, if earlier).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while not done; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done or until `timeout` passed; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until done.
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // The callback must not block; it may run on the cancelling thread, one
  // callback after another, without the context's lock held. Returns a
  // handle for RemoveCallback (0 when `fn` has run already).
  uint64_t AddCallback(std::function<void()> fn);
  // Like AddCallback, but when the context is already done nothing runs and
  // 0 is returned; for callers that hold a lock the callback takes.
  uint64_t AddCallbackDeferred(std::function<void()> fn);
  // A callback that has not started never will. One that is running on
  // another thread has returned (and its captures are gone) when this
  // returns, so the caller may then destroy what it touches; called from
  // within the callback itself, it returns at once. So the caller must not
  // hold a lock the callback takes.
  void RemoveCallback(uint64_t id);

  void Cancel() { CancelWith(ErrCanceled); }

 private:
  Context() = default;
  void CancelWith(const Error& err);

  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;  // not started yet
  uint64_t running_ = 0;             // guarded by mu_: the callback Cancel runs now
  std::thread::id running_on_;       // guarded by mu_: the thread that runs them
  std::condition_variable ran_cv_;   // a running callback has returned
  ContextPtr parent_;
  uint64_t parent_callback_ = 0;
};

}  // namespace nolt

#endif  // NOLT_BASE_CONTEXT_H_
