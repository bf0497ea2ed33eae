// Channel<T>: a bounded queue with close, for many senders and receivers.
//
// Capacity 0 is a rendezvous: Send returns once a receiver has taken the
// value. Close is called by the only producer (or its owner); receivers see
// the remaining values and then the end. Sending on a closed channel drops
// the value and returns false. Every blocking call can be given a context
// and gives up when it is cancelled. Safe for concurrent use.
#ifndef NOLT_BASE_CHANNEL_H_
#define NOLT_BASE_CHANNEL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace nolt {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return state_->capacity; }

  // Blocks until the value is queued (or taken, for capacity 0). False when
  // the channel is closed or `ctx` is cancelled first; the value is dropped.
  bool Send(T value, Context* ctx = nullptr) {
    State& s = *state_;
    CancelHook hook(state_, ctx);  // removed after the lock is let go
    std::unique_lock<std::mutex> l(s.mu);
    const size_t room = s.capacity == 0 ? 1 : s.capacity;
    WaitOn(s.not_full, l, ctx, [&] { return s.closed || s.items.size() < room; });
    if (s.closed) return false;
    if (Cancelled(ctx)) {
      // The wakeup that freed the slot may have been meant for this call;
      // hand it to another waiting sender.
      if (s.items.size() < room) s.not_full.notify_one();
      return false;
    }
    const uint64_t ticket = s.pushed++;
    s.items.emplace_back(ticket, std::move(value));
    s.not_empty.notify_one();
    if (s.capacity > 0) return true;
    // Rendezvous: wait until a receiver has taken this value.
    WaitOn(s.taken, l, ctx, [&] { return s.popped > ticket || s.closed; });
    if (s.popped > ticket) return true;
    // Not taken: withdraw it if it is still queued.
    if (!s.items.empty() && s.items.front().first == ticket) {
      s.items.pop_front();
      s.popped++;  // keeps tickets in step with pops
      s.not_full.notify_one();
    }
    return false;
  }

  // Queues the value only if there is room right away. Always false for
  // capacity 0, which has no room to leave a value in.
  bool TrySend(T value) {
    State& s = *state_;
    std::lock_guard<std::mutex> l(s.mu);
    const size_t room = s.capacity == 0 ? 0 : s.capacity;
    if (s.closed || s.items.size() >= room) return false;
    s.items.emplace_back(s.pushed++, std::move(value));
    s.not_empty.notify_one();
    return true;
  }

  // Blocks until a value arrives. nullopt when the channel is closed and
  // drained, or when `ctx` is cancelled first.
  std::optional<T> Recv(Context* ctx = nullptr) {
    State& s = *state_;
    CancelHook hook(state_, ctx);  // removed after the lock is let go
    std::unique_lock<std::mutex> l(s.mu);
    WaitOn(s.not_empty, l, ctx, [&] { return !s.items.empty() || s.closed; });
    if (s.items.empty()) return std::nullopt;
    if (Cancelled(ctx)) {
      // Giving up: pass the wakeup for the queued value to another
      // receiver, or the value could wait with a receiver asleep.
      s.not_empty.notify_one();
      return std::nullopt;
    }
    return PopLocked();
  }

  // A value if one is queued right now.
  std::optional<T> TryRecv() {
    State& s = *state_;
    std::lock_guard<std::mutex> l(s.mu);
    if (s.items.empty()) return std::nullopt;
    return PopLocked();
  }

  // No more values will be sent; wakes every waiter. Idempotent.
  void Close() {
    State& s = *state_;
    {
      std::lock_guard<std::mutex> l(s.mu);
      s.closed = true;
    }
    s.not_empty.notify_all();
    s.not_full.notify_all();
    s.taken.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->closed;
  }

  size_t size() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->items.size();
  }

  // How many Send and Recv calls are blocked in this channel right now; for
  // tests that must know a call waits before they act.
  size_t TEST_Blocked() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->blocked;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable not_empty, not_full, taken;
    std::deque<std::pair<uint64_t, T>> items;
    size_t capacity = 0;
    bool closed = false;
    uint64_t pushed = 0, popped = 0;
    size_t blocked = 0;  // calls inside WaitOn
  };

  // Wakes this channel's waiters when the context is cancelled. Made and
  // dropped without the channel lock held: the callback takes that lock,
  // and the removal waits for a callback that is running. A context done
  // already needs no callback: the wait sees it.
  class CancelHook {
   public:
    CancelHook(const std::shared_ptr<State>& state, Context* ctx) : ctx_(ctx) {
      if (ctx_ == nullptr) return;
      std::weak_ptr<State> weak = state;
      id_ = ctx_->AddCallbackDeferred([weak] {
        if (auto s = weak.lock()) {
          { std::lock_guard<std::mutex> l(s->mu); }
          s->not_empty.notify_all();
          s->not_full.notify_all();
          s->taken.notify_all();
        }
      });
    }
    ~CancelHook() {
      if (ctx_ != nullptr && id_ != 0) ctx_->RemoveCallback(id_);
    }

   private:
    Context* ctx_;
    uint64_t id_ = 0;
  };

  static bool Cancelled(Context* ctx) { return ctx != nullptr && ctx->Done(); }

  // Waits for `ready` or for the context to be done (deadlines included).
  template <typename Pred>
  void WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& l, Context* ctx,
              Pred ready) {
    auto pred = [&] { return ready() || Cancelled(ctx); };
    if (pred()) return;
    state_->blocked++;
    if (ctx != nullptr && ctx->Deadline()) {
      cv.wait_until(l, *ctx->Deadline(), pred);
    } else {
      cv.wait(l, pred);
    }
    state_->blocked--;
  }

  T PopLocked() {
    State& s = *state_;
    T v = std::move(s.items.front().second);
    s.items.pop_front();
    s.popped++;
    s.not_full.notify_one();
    s.taken.notify_all();
    return v;
  }

  std::shared_ptr<State> state_;
};

}  // namespace nolt

#endif  // NOLT_BASE_CHANNEL_H_
