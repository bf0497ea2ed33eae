/*
 * Checks that a router splits batches of key pairs among worker queues by shard directory, keeping
 * the order within a directory, and that a lone pair is passed on while more input may still come.
 * In both tests Run and the queue readers are on different threads, and closing the input channel
 * is what lets Run finish.
 */
#include "migration/move/pair_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nolt::migration {
namespace {

Swap PairTo(const std::string& name) {
  return Swap{NewKey("/blocks/OLD" + name), NewKey("/blocks/" + name)};
}

TEST(PairRouterTest, EveryShardDirectoryGoesToOneWorkerInOrder) {
  constexpr size_t kWorkers = 4;
  PairRouter router(kWorkers, flatfs::DefShard(), /*reverse=*/false);
  PoolControl control(nullptr, nullptr);
  Channel<SwapBatch> in(4);
  // More pairs than a batch, over a few shard directories ("AA", "BB",
  // "CC": the next-to-last two characters), in two input batches.
  std::vector<Swap> sent;
  for (int i = 0; i < 600; i++) sent.push_back(PairTo("X" + std::to_string(i) + "AAZ"));
  for (int i = 0; i < 30; i++) sent.push_back(PairTo("Y" + std::to_string(i) + "BBZ"));
  for (int i = 0; i < 30; i++) sent.push_back(PairTo("Z" + std::to_string(i) + "CCZ"));
  std::thread producer([&] {
    // The cut at 300 falls inside the 600 "AA" pairs, so their order has to hold across two input
    // batches.
    ASSERT_TRUE(in.Send(SwapBatch(sent.begin(), sent.begin() + 300)));
    ASSERT_TRUE(in.Send(SwapBatch(sent.begin() + 300, sent.end())));
    in.Close();
  });
  std::vector<std::vector<std::string>> got(kWorkers);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      // Ends when Recv comes back empty, so the joins below need the queues closed by then. Each
      // thread appends only to its own got[w], which needs no lock.
      while (auto b = router.queue(w)->Recv()) {
        EXPECT_LE(b->size(), kSwapBatch);
        for (const Swap& p : *b) got[w].push_back(p.new_key.String());
      }
    });
  }
  router.Run(&in, &control, kWorkers);
  producer.join();
  for (std::thread& t : workers) t.join();
  // Each directory's pairs are with one worker, in the order sent.
  std::map<std::string, size_t> owner;
  std::map<std::string, std::vector<std::string>> order;
  size_t total = 0;
  for (size_t w = 0; w < kWorkers; w++) {
    for (const std::string& key : got[w]) {
      const std::string dir = key.substr(key.size() - 3, 2);
      // emplace keeps the first worker seen for a directory; a later one that differs fails the
      // check.
      auto [it, fresh] = owner.emplace(dir, w);
      EXPECT_EQ(it->second, w) << key;
      order[dir].push_back(key);
      total++;
    }
  }
  EXPECT_EQ(total, sent.size());
  for (const Swap& p : sent) {
    const std::string& key = p.new_key.String();
    auto& list = order[key.substr(key.size() - 3, 2)];
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), key);
    // Taking keys off the front checks order; with the equal totals, it also rules out lost or
    // repeated pairs.
    list.erase(list.begin());
  }
}

TEST(PairRouterTest, PairsThatComeSlowlyDoNotWaitForAFullBatch) {
  PairRouter router(2, flatfs::DefShard(), /*reverse=*/true);
  PoolControl control(nullptr, nullptr);
  Channel<SwapBatch> in(4);
  const Swap lone = PairTo("LONEAAZ");
  Channel<SwapBatch>* queue = router.queue(router.Route(lone));
  std::thread run([&] { router.Run(&in, &control, 2); });
  // One pair, and the input stays open: its worker gets it all the same.
  EXPECT_TRUE(in.Send(SwapBatch{lone}));
  // The time limit turns a pair held back into a failure instead of a hang.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  std::optional<SwapBatch> b = queue->Recv(ctx.get());
  // Closed only after the receive, so the close cannot be what flushed the pair.
  in.Close();
  // Not an ASSERT: returning here would destroy a thread not yet joined and end the program.
  EXPECT_TRUE(b.has_value()) << "the lone pair waited for more";
  if (b.has_value()) {
    EXPECT_EQ(b->size(), 1u);
    EXPECT_EQ(b->front().old_key, lone.old_key);
  }
  run.join();
  cancel();
}

}  // namespace
}  // namespace nolt::migration
