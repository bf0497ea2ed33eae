#include "base/task_group.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace nolt {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, FirstErrorWinsAndCancelsTheOthers) {
  const Error first = Error::New("first");
  TaskGroup g(Context::Background());
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; i++) {
    g.Go([&]() -> Error {
      // Fails only after being cancelled, so always after `first`.
      g.context()->Wait();
      stopped++;
      return g.context()->Err();
    });
  }
  g.Go([&]() -> Error { return first; });
  g.Go([] {});  // void tasks count as successes
  EXPECT_EQ(g.Wait(), first);
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(g.context()->Err(), ErrCanceled);
  EXPECT_EQ(g.Wait(), first);  // kept
}

TEST(TaskGroupTest, SuccessAndNestedTasks) {
  TaskGroup g;
  std::atomic<int> ran{0};
  g.Go([&] {
    ran++;
    g.Go([&] { ran++; });
  });
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(ran.load(), 2);
  // Without a parent, a failure cancels nothing but is still returned.
  const Error e = Error::New("e");
  g.Go([&] { return e; });
  EXPECT_EQ(g.Wait(), e);
  EXPECT_FALSE(g.context()->Done());
}

TEST(TaskGroupTest, DestructorJoins) {
  std::atomic<bool> finished{false};
  std::latch gate(1);
  {
    TaskGroup g;
    g.Go([&] {
      gate.wait();  // cannot finish before the scope ends
      finished = true;
    });
    gate.count_down();
  }
  EXPECT_TRUE(finished.load());
}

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

}  // namespace
}  // namespace nolt
