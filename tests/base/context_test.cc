#include "base/context.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace nolt {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, Tree) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  cancel_child();
  EXPECT_EQ(child->Err(), ErrCanceled);
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  cancel_parent();
  EXPECT_TRUE(parent->Done());
  EXPECT_FALSE(Context::Background()->Done());

  // A child of a cancelled parent starts cancelled.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late->Done());
  int calls = 0;
  late->AddCallback([&] { calls++; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(late->AddCallbackDeferred([&] { calls++; }), 0u);
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, Deadlines) {
  auto [outer, c1] = Context::WithTimeout(Context::Background(), 40ms);
  auto [inner, c2] = Context::WithTimeout(outer, 1h);
  ASSERT_TRUE(inner->Deadline().has_value());
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());  // the earlier one
  EXPECT_FALSE(inner->WaitFor(1ms));
  inner->Wait();
  EXPECT_EQ(inner->Err(), ErrDeadlineExceeded);
  EXPECT_EQ(outer->Err(), ErrDeadlineExceeded);
  // A cancel from another thread wakes a waiter.
  auto [c, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(c->WaitFor(10s));
  t.join();
  EXPECT_EQ(c->Err(), ErrCanceled);
}

// What a callback touches, with a check that it is still there.
struct Touched {
  static constexpr int kAlive = 0x5eed;
  int alive = kAlive;
  std::atomic<int> writes{0};
  ~Touched() { alive = 0; }
};

// A callback that has started runs to its end before RemoveCallback
// returns, so the remover may destroy its state right after; one that has
// not started never runs once removed.
TEST(ContextTest, RemoveWaitsForTheRunningCallbackAndDropsPendingOnes) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto state = std::make_unique<Touched>();
  std::latch started(1);
  const uint64_t running = ctx->AddCallback([&started, s = state.get()] {
    started.count_down();
    std::this_thread::sleep_for(50ms);  // the remover is waiting by now
    EXPECT_EQ(s->alive, Touched::kAlive);
    s->writes++;
  });
  std::atomic<bool> pending_ran{false};
  const uint64_t pending = ctx->AddCallback([&pending_ran] { pending_ran = true; });
  std::thread canceller([cancel = cancel] { cancel(); });
  started.wait();
  ctx->RemoveCallback(pending);  // not started: returns at once
  ctx->RemoveCallback(running);
  EXPECT_EQ(state->writes.load(), 1);
  state.reset();
  canceller.join();
  EXPECT_FALSE(pending_ran.load());
  // Removing again, or a handle of a callback that ran at once, is no-op.
  ctx->RemoveCallback(running);
  ctx->RemoveCallback(ctx->AddCallback([] {}));
}

// Callbacks run without the context's lock, one after another on the
// cancelling thread, and may use the context: ask it, add a callback (run
// at once), remove themselves or another one, and drop the last hold of a
// child context (whose destructor removes its callback on the parent, the
// one running). None of it waits for itself.
TEST(ContextTest, CallbacksMayUseTheirContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<int> order;
  uint64_t self = 0, later = 0;
  self = ctx->AddCallback([&, c = ctx.get()] {
    order.push_back(1);
    EXPECT_EQ(c->Err(), ErrCanceled);
    c->AddCallback([&] { order.push_back(2); });
    c->RemoveCallback(self);
    c->RemoveCallback(later);
  });
  later = ctx->AddCallback([&] { order.push_back(99); });
  auto child = std::make_shared<ContextPtr>();
  std::tie(*child, std::ignore) = Context::WithCancel(ctx);
  (void)(*child)->AddCallback([&order, child]() mutable {
    order.push_back(3);
    child.reset();  // the child's last hold: its destructor runs here
  });
  child.reset();  // now held by its own callback only
  std::thread canceller([cancel = cancel] { cancel(); });
  canceller.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace nolt
