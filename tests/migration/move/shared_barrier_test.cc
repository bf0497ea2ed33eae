#include "migration/move/shared_barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace nolt::migration {
namespace {

// A sync that holds until released, so that callers can be lined up
// behind it.
class HeldSync {
 public:
  Error operator()() {
    std::unique_lock<std::mutex> l(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(l, [this] { return released_ >= entered_; });
    return fail_ ? Error::New("sync failed") : Error();
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }
  void Release(bool fail = false) {
    std::lock_guard<std::mutex> l(mu_);
    released_++;
    fail_ = fail;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, released_ = 0;
  bool fail_ = false;
};

// Waits (without sleeping) until `n` calls wait behind the running sync.
void WaitForWaiters(const SharedBarrier& b, size_t n) {
  while (b.TEST_Waiting() < n) std::this_thread::yield();
}

TEST(SharedBarrierTest, CallersDuringASyncShareTheNextOne) {
  SharedBarrier barrier;
  HeldSync sync;
  auto call = [&] { return barrier.Sync([&] { return sync(); }); };
  std::thread first([&] { EXPECT_FALSE(call()); });
  sync.WaitEntered(1);
  // Three callers arrive while the first sync runs: it may have begun
  // before their changes, so none of them may return on it.
  std::atomic<int> returned{0};
  std::vector<std::thread> late;
  for (int i = 0; i < 3; i++) {
    late.emplace_back([&] {
      EXPECT_FALSE(call());
      returned++;
    });
  }
  WaitForWaiters(barrier, 3);
  sync.Release();
  first.join();
  // One of them runs the second sync for all three.
  sync.WaitEntered(2);
  EXPECT_EQ(returned.load(), 0);
  sync.Release();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(barrier.runs(), 2u);
}

TEST(SharedBarrierTest, FailedSyncIsFinal) {
  SharedBarrier barrier;
  HeldSync sync;
  std::thread first([&] {
    EXPECT_EQ(barrier.Sync([&] { return sync(); }).message(), "sync failed");
  });
  sync.WaitEntered(1);
  std::thread waiter([&] {
    EXPECT_EQ(barrier.Sync([&] { return sync(); }).message(), "sync failed");
  });
  WaitForWaiters(barrier, 1);
  sync.Release(/*fail=*/true);
  first.join();
  waiter.join();
  // Later calls do not sync again: the failure stands.
  EXPECT_EQ(barrier.Sync([] { return Error(); }).message(), "sync failed");
  EXPECT_EQ(barrier.runs(), 1u);
}

}  // namespace
}  // namespace nolt::migration
