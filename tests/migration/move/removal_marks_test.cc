#include "migration/move/removal_marks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nolt::migration {
namespace {

constexpr uint64_t kChunk = RemovalMarks::kChunkLines;

// Lines are marked only where room was made, across chunk boundaries, and
// each line counts once.
TEST(RemovalMarksTest, MarksOnlyLinesWithRoom) {
  RemovalMarks marks;
  EXPECT_FALSE(marks.Set(1));  // no room yet
  EXPECT_FALSE(marks.Test(1));
  ASSERT_TRUE(marks.Reserve(kChunk + 1));
  for (uint64_t line : {uint64_t{1}, uint64_t{64}, uint64_t{65}, kChunk, kChunk + 1}) {
    EXPECT_FALSE(marks.Test(line)) << line;
    EXPECT_TRUE(marks.Set(line)) << line;
    EXPECT_TRUE(marks.Test(line)) << line;
  }
  EXPECT_TRUE(marks.Set(65));  // again: still one line
  EXPECT_EQ(marks.count(), 5u);
  EXPECT_FALSE(marks.Test(2));
  EXPECT_FALSE(marks.Test(kChunk - 1));
  EXPECT_FALSE(marks.Set(0));
  // The chunk after the last reserved one has no room.
  EXPECT_FALSE(marks.Set(2 * kChunk + 1));
  EXPECT_FALSE(marks.Test(2 * kChunk + 1));
  EXPECT_FALSE(marks.Reserve(RemovalMarks::kMaxLines + 1));
  EXPECT_FALSE(marks.Set(RemovalMarks::kMaxLines + 1));
  EXPECT_EQ(marks.count(), 5u);
}

// Movers mark concurrently while the reader makes room further on.
TEST(RemovalMarksTest, ConcurrentMarksWhileTheReaderMakesRoom) {
  RemovalMarks marks;
  constexpr uint64_t kLines = 3 * kChunk;
  constexpr int kThreads = 4;
  ASSERT_TRUE(marks.Reserve(kChunk));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Lines of the first chunk, each thread its own.
      for (uint64_t line = 1 + t; line <= kChunk; line += 4 * kThreads) EXPECT_TRUE(marks.Set(line));
    });
  }
  ASSERT_TRUE(marks.Reserve(kLines));
  for (auto& th : threads) th.join();
  EXPECT_TRUE(marks.Set(kLines));
  uint64_t want = 1;
  for (int t = 0; t < kThreads; t++) {
    for (uint64_t line = 1 + t; line <= kChunk; line += 4 * kThreads) want++;
  }
  EXPECT_EQ(marks.count(), want);
  EXPECT_TRUE(marks.Test(1 + kThreads - 1));
  EXPECT_FALSE(marks.Test(1 + kThreads));
}

}  // namespace
}  // namespace nolt::migration
