/*
 * Carries cancellation from a parent context to its children through callbacks that each child
 * registers on its parent. CancelWith records the first error under mu_, wakes the waiters and
 * then runs the callbacks one by one without the lock. A deadline works differently: it is
 * compared with the clock when someone asks, so its passing runs no callback.
 */
#include "base/context.h"

#include <thread>

namespace nolt {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit.
ContextPtr Context::Background() {
  static const ContextPtr* background = new ContextPtr(ContextPtr(new Context()));
  return *background;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (parent) {
    child->deadline_ = parent->deadline_;
    child->parent_ = parent;
    // Weak, so that the parent's callback table does not keep the child alive. If the parent is
    // cancelled already, AddCallback runs this at once and returns 0, which the destructor takes
    // as nothing to remove.
    std::weak_ptr<Context> weak = child;
    child->parent_callback_ = parent->AddCallback([weak] {
      if (ContextPtr c = weak.lock()) {
        c->CancelWith(ErrCanceled);
      }
    });
  }
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (ContextPtr c = weak.lock()) c->Cancel();
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  // The earlier deadline wins: under a parent due in 5 s, a timeout of 10 s still ends at 5 s.
  if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent,
                                                       Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// The last reference may go inside the parent's own callback; RemoveCallback then sees the
// cancelling thread and returns instead of waiting for itself.
Context::~Context() {
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
}

bool Context::Done() const { return Err() ? true : false; }

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return err_;
  }
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return Error();
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_until(l, until, [&] { return err_ ? true : false; });
  // Done takes mu_ again, and the mutex is not recursive.
  l.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  if (deadline_) {
    cv_.wait_until(l, *deadline_, [&] { return err_ ? true : false; });
  } else {
    cv_.wait(l, [&] { return err_ ? true : false; });
  }
}

uint64_t Context::AddCallback(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

uint64_t Context::AddCallbackDeferred(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (err_) return 0;
  const uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> l(mu_);
  if (callbacks_.erase(id) > 0) return;
  // On the cancelling thread the callback has returned, or is the caller.
  if (running_on_ == std::this_thread::get_id()) return;
  // An id that finished earlier does not wait, as running_ no longer holds it.
  ran_cv_.wait(l, [&] { return running_ != id; });
}

void Context::CancelWith(const Error& err) {
  std::unique_lock<std::mutex> l(mu_);
  // Only the first cancel counts; later calls neither change the error nor run callbacks.
  if (err_) return;
  err_ = err;
  running_on_ = std::this_thread::get_id();
  l.unlock();
  cv_.notify_all();
  // One at a time, taken out of the map only as it starts, so that a
  // removal before then still counts; outside the lock, as callbacks take
  // other locks (channels, children) and may use this context. None is
  // added from now on: AddCallback runs it at once.
  l.lock();
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    running_ = first->first;
    std::function<void()> fn = std::move(first->second);
    callbacks_.erase(first);
    l.unlock();
    fn();
    fn = nullptr;  // its captures go before a waiting RemoveCallback returns
    l.lock();
    running_ = 0;
    ran_cv_.notify_all();
  }
}

}  // namespace nolt
