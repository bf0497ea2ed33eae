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

}  // namespace
}  // namespace nolt
