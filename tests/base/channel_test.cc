#include "base/channel.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task_group.h"

namespace nolt {
namespace {

using namespace std::chrono_literals;

// Waits until `n` calls are blocked in the channel: the event itself, not a
// guess at how long a thread takes to block.
template <typename T>
void WaitBlocked(const Channel<T>& ch, size_t n) {
  while (ch.TEST_Blocked() < n) std::this_thread::yield();
}

TEST(ChannelTest, CloseDrainsToSeveralReceivers) {
  Channel<int> ch(100);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(ch.Send(i));
  ch.Close();
  EXPECT_FALSE(ch.Send(100));
  EXPECT_FALSE(ch.TrySend(100));
  std::mutex mu;
  std::multiset<int> got;
  std::atomic<int> ends{0};
  {
    TaskGroup g;
    for (int r = 0; r < 4; r++) {
      g.Go([&] {
        while (auto v = ch.Recv()) {
          std::lock_guard<std::mutex> l(mu);
          got.insert(*v);
        }
        ends++;
        // The end stays the end.
        EXPECT_FALSE(ch.Recv().has_value());
      });
    }
  }
  EXPECT_EQ(ends.load(), 4);
  ASSERT_EQ(got.size(), 100u);
  int want = 0;
  for (int v : got) EXPECT_EQ(v, want++);
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  std::atomic<int> woken{0};
  TaskGroup g;
  for (int i = 0; i < 3; i++) {
    g.Go([&] {
      EXPECT_FALSE(empty.Recv().has_value());
      woken++;
    });
    g.Go([&] {
      EXPECT_FALSE(full.Send(1));
      woken++;
    });
  }
  WaitBlocked(empty, 3);
  WaitBlocked(full, 3);
  EXPECT_EQ(woken.load(), 0);
  empty.Close();
  full.Close();
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(woken.load(), 6);
  // The value queued before the close is still there.
  EXPECT_EQ(full.Recv(), std::optional<int>(0));
  EXPECT_FALSE(full.Recv().has_value());
}

TEST(ChannelTest, RendezvousWaitsForTheReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::atomic<bool> returned{false};
  TaskGroup g;
  g.Go([&] {
    EXPECT_TRUE(ch.Send(7));
    returned = true;
  });
  WaitBlocked(ch, 1);
  EXPECT_FALSE(returned.load()) << "Send returned before anyone received";
  EXPECT_EQ(ch.Recv(), std::optional<int>(7));
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(returned.load());

  // A blocked sender's value can be taken without waiting.
  g.Go([&] { EXPECT_TRUE(ch.Send(8)); });
  std::optional<int> v;
  while (!(v = ch.TryRecv())) std::this_thread::yield();
  EXPECT_EQ(*v, 8);
  EXPECT_FALSE(g.Wait());
}

TEST(ChannelTest, RendezvousCloseWithdrawsTheValue) {
  Channel<int> ch(0);
  TaskGroup g;
  g.Go([&] { EXPECT_FALSE(ch.Send(1)); });
  WaitBlocked(ch, 1);
  ch.Close();
  EXPECT_FALSE(g.Wait());
  EXPECT_FALSE(ch.Recv().has_value());
}

TEST(ChannelTest, CancelWakesBlockedCalls) {
  struct Case {
    const char* name;
    size_t capacity;
    int prefill;
    bool send;
  };
  const std::vector<Case> cases = {
      {"recv on empty", 1, 0, false},
      {"recv on rendezvous", 0, 0, false},
      {"send on full", 1, 1, true},
      {"send on rendezvous", 0, 0, true},
  };
  for (const Case& c : cases) {
    Channel<int> ch(c.capacity);
    for (int i = 0; i < c.prefill; i++) ASSERT_TRUE(ch.Send(i));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> done{false};
    TaskGroup g;
    g.Go([&, ctx = ctx] {
      if (c.send) {
        EXPECT_FALSE(ch.Send(99, ctx.get())) << c.name;
      } else {
        EXPECT_FALSE(ch.Recv(ctx.get()).has_value()) << c.name;
      }
      done = true;
    });
    WaitBlocked(ch, 1);
    EXPECT_FALSE(done.load()) << c.name;
    cancel();
    EXPECT_FALSE(g.Wait());
    EXPECT_TRUE(done.load()) << c.name;
    EXPECT_EQ(ch.size(), static_cast<size_t>(c.prefill)) << c.name << ": value left behind";
    // A context that is already cancelled does not block at all.
    if (c.send) {
      EXPECT_FALSE(ch.Send(1, ctx.get())) << c.name;
    } else {
      EXPECT_FALSE(ch.Recv(ctx.get()).has_value()) << c.name;
    }
  }
}

TEST(ChannelTest, DeadlineEndsTheWait) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.Recv(ctx.get()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
}

// A value must not stay queued while a receiver waits, even when other
// receivers give up at the moment it arrives and take the wakeup with them.
TEST(ChannelTest, GivingUpPassesTheWakeupOn) {
  for (int round = 0; round < 200; round++) {
    Channel<int> ch(1);
    std::atomic<bool> impatient_got{false};
    std::optional<int> patient_got;
    TaskGroup patient;
    patient.Go([&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
      patient_got = ch.Recv(ctx.get());
    });
    {
      TaskGroup impatient;
      for (int i = 0; i < 4; i++) {
        impatient.Go([&] {
          auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2ms);
          if (ch.Recv(ctx.get())) impatient_got = true;
        });
      }
      // Send close to the impatient receivers' deadline, so that some
      // rounds race a timeout against the wakeup (a moment, not an order).
      const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(1500 + round * 5);
      while (std::chrono::steady_clock::now() < at) std::this_thread::yield();
      ASSERT_TRUE(ch.Send(1));
    }
    // Whoever took the first value, the patient receiver gets one.
    if (impatient_got) {
      ASSERT_TRUE(ch.Send(2));
    }
    EXPECT_FALSE(patient.Wait());
    ASSERT_TRUE(patient_got.has_value()) << "value left queued in round " << round;
    ASSERT_EQ(ch.size(), 0u);
  }
}

TEST(ChannelTest, ManyProducersAndConsumers) {
  Channel<int> ch(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    TaskGroup consumers;
    for (int c = 0; c < 4; c++) {
      consumers.Go([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          count++;
        }
      });
    }
    {
      TaskGroup producers;
      for (int p = 0; p < 4; p++) {
        producers.Go([&, p] {
          for (int i = 0; i < 1000; i++) ASSERT_TRUE(ch.Send(p * 1000 + i));
        });
      }
    }
    ch.Close();
  }
  EXPECT_EQ(count.load(), 4000);
  EXPECT_EQ(sum.load(), 3999L * 4000 / 2);
}

}  // namespace
}  // namespace nolt
