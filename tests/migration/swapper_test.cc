/*
 * Runs CidSwapper over an ObservedStore and checks which keys remain, how often the store was
 * synced, what was printed and what total came back. RunPool feeds pairs through a channel while
 * Run or Revert drains it. A forward run copies each value to its new key and deletes the old key
 * only after a successful sync; a reverse run copies back and deletes nothing. The worker count
 * and sync size are globals read by the pool, so a test sets them after SetUp and before RunPool.
 */
#include "migration/swapper.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "migration/tuning.h"

namespace nolt::migration {
namespace {

using testing::ConsoleCapture;
using testing::ObservedStore;

constexpr char kSyncLine[] = "Generic migration worker syncing after ";

class SwapperTest : public ::testing::Test {
 protected:
  // Some tests also call this themselves to start a round with an empty store. It puts the worker
  // count and sync size back, so a round must choose its own values afterwards.
  void SetUp() override {
    NWorkers = 1;
    SyncSize = kDefaultSyncSize;
    EnableFlatFSFastPath = true;
    store_ = std::make_shared<ObservedStore>();
  }
  void TearDown() override {
    NWorkers = kDefaultNWorkers;
    SyncSize = kDefaultSyncSize;
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(store_->violations().empty()) << store_->violations().front();
  }

  static Key Old(int i) { return NewKey("/blocks/OLD" + std::to_string(i)); }
  static Key New(int i) { return NewKey("/blocks/NEW" + std::to_string(i)); }

  // Stores `n` values under their old keys and queues their pairs.
  std::vector<Swap> Fill(int n, size_t value_size = 10) {
    std::vector<Swap> pairs;
    for (int i = 0; i < n; i++) {
      // The letter follows the index, so a value that lands under a neighbour's key shows: pair 0
      // holds ten a's, pair 1 ten b's, and pair 26 starts again at a.
      EXPECT_FALSE(store_->Put(Old(i), std::string(value_size, static_cast<char>('a' + i % 26))));
      store_->Watch(Old(i), New(i));
      pairs.push_back({Old(i), New(i)});
    }
    return pairs;
  }

  // Runs a pool over `pairs` fed by a producer task, like the replay.
  Error RunPool(const std::vector<Swap>& pairs, bool reverse, uint64_t* total,
                Channel<Swap>* pass_on = nullptr) {
    Channel<Swap> queue(1000);
    // Sends from its own thread, so the pool starts while pairs are still arriving. Closing the
    // queue is what lets the workers finish; without it they would wait for more pairs.
    std::thread producer([&] {
      for (const Swap& s : pairs) queue.Send(s);
      queue.Close();
    });
    const CidSwapper swapper{Key(), store_, pass_on};
    Error err = reverse ? swapper.Revert(&queue, total) : swapper.Run(&queue, total);
    // The thread uses the queue and the pairs by reference, so it has to end before this function
    // returns; destroying a joinable std::thread would also terminate the program.
    producer.join();
    return err;
  }

  std::shared_ptr<ObservedStore> store_;
};

TEST_F(SwapperTest, ForwardMovesEveryValueAndDeletesOldKeys) {
  for (int64_t workers : {1, 8}) {
    // Gives this round a store of its own, so the sync count starts from zero. The matching
    // TearDown at the end of the loop checks that store before the next round replaces it.
    SetUp();
    NWorkers = workers;
    ConsoleCapture console;
    auto pairs = Fill(500);
    uint64_t total = 0;
    ASSERT_FALSE(RunPool(pairs, /*reverse=*/false, &total));
    EXPECT_EQ(total, 500u);
    for (int i = 0; i < 500; i++) {
      EXPECT_FALSE(store_->Contains(Old(i))) << i;
      EXPECT_EQ(store_->Value(New(i)), std::string(10, static_cast<char>('a' + i % 26)));
    }
    // No worker reached the sync size: each syncs twice at the end.
    EXPECT_EQ(store_->syncs(), 2u * workers);
    EXPECT_EQ(console.CountEnding(" objects migrated"), 2u * workers);
    // The replay's swapper has no prefix: the whole stack is synced.
    for (const std::string& p : store_->sync_prefixes()) EXPECT_EQ(p, "");
    TearDown();
  }
}

TEST_F(SwapperTest, ReverseCopiesBackAndKeepsNewKeys) {
  ConsoleCapture console;
  for (int i = 0; i < 20; i++) ASSERT_FALSE(store_->Put(New(i), "v" + std::to_string(i)));
  std::vector<Swap> pairs;
  // Pairs keep the same old and new order in both directions; Revert itself reads the new key and
  // writes the old one.
  for (int i = 0; i < 20; i++) pairs.push_back({Old(i), New(i)});
  SyncSize = 1;  // syncs after every pair; still nothing is deleted
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, /*reverse=*/true, &total));
  EXPECT_EQ(total, 20u);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(store_->Value(Old(i)), "v" + std::to_string(i));
    EXPECT_EQ(store_->Value(New(i)), "v" + std::to_string(i));
  }
}

TEST_F(SwapperTest, SyncSizeOfOneSyncsAndDeletesAfterEveryPair) {
  ConsoleCapture console;
  SyncSize = 1;
  auto pairs = Fill(30);
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, false, &total));
  EXPECT_EQ(total, 30u);
  EXPECT_EQ(store_->syncs(), 32u);  // one per pair, then the two final ones
  // Thirty old and thirty new keys would make 60; only the new ones are left.
  EXPECT_EQ(store_->Size(), 30u);
  auto lines = console.lines();
  // One line is printed for each sync, and a single worker keeps them in order: 0 to 29 belong to
  // the pairs, 30 and 31 are the final syncs, which both repeat the count of 30.
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_TRUE(lines[0].ends_with(": Generic migration worker syncing after 1 objects migrated"));
  EXPECT_TRUE(lines[29].ends_with(": Generic migration worker syncing after 30 objects migrated"));
  EXPECT_TRUE(lines[31].ends_with(": Generic migration worker syncing after 30 objects migrated"));
}

TEST_F(SwapperTest, SyncsWhenTheWrittenBytesReachTheSyncSize) {
  ConsoleCapture console;
  SyncSize = 25;
  // The count runs 10, 20, 30, passes 25 and starts again from zero; carrying the extra 5 over
  // would bring the second sync after pair 5. Only value bytes count, not key names. The tenth
  // pair leaves 10 bytes for the two final syncs, five in all.
  auto pairs = Fill(10, 10);  // 10 bytes each: a sync after pairs 3, 6 and 9
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, false, &total));
  EXPECT_EQ(store_->syncs(), 5u);
  EXPECT_EQ(console.CountEnding(" syncing after 3 objects migrated"), 1u);
  EXPECT_EQ(console.CountEnding(" syncing after 9 objects migrated"), 1u);
  EXPECT_EQ(console.CountEnding(" syncing after 10 objects migrated"), 2u);
}

TEST_F(SwapperTest, ClosedQueuePrintsTwoSyncLinesPerTask) {
  ConsoleCapture console;
  NWorkers = 3;
  // Starts at 7 to show that a run without pairs still writes its total.
  uint64_t total = 7;
  ASSERT_FALSE(RunPool({}, false, &total));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(console.CountEnding(": Generic migration worker syncing after 0 objects migrated"), 6u);
  EXPECT_EQ(console.lines().size(), 6u);
}

TEST_F(SwapperTest, MissingReadKeyIsSkippedWithoutFailing) {
  for (bool reverse : {false, true}) {
    SetUp();
    ConsoleCapture console;
    // Only the second pair has a value to read. The first is reported and skipped, giving a total
    // of 1 and no error from the pool.
    ASSERT_FALSE(store_->Put(reverse ? New(1) : Old(1), "x"));
    uint64_t total = 0;
    ASSERT_FALSE(RunPool({{Old(0), New(0)}, {Old(1), New(1)}}, reverse, &total));
    EXPECT_EQ(total, 1u);
    const Key& from = reverse ? New(0) : Old(0);
    const Key& to = reverse ? Old(0) : New(0);
    EXPECT_EQ(console.Count("ERROR: could not swap " + from.String() + "->" + to.String() +
                            ". Could not find " + from.String() +
                            " even though it was in the backup file. Skipping."),
              1u);
  }
}

TEST_F(SwapperTest, FailedPairsAreCountedAndFailThePool) {
  ConsoleCapture console;
  auto pairs = Fill(5);
  const Error boom = Error::New("disk on fire");
  // One pair fails on writing and another on reading. Neither stops the worker, so pairs 0, 1 and
  // 3 still go through and make the total of 3.
  store_->FailOn(ObservedStore::kPut, New(2).String(), boom);
  store_->FailOn(ObservedStore::kGet, Old(4).String(), Error::New("bad sector"));
  uint64_t total = 0;
  Error err = RunPool(pairs, false, &total);
  EXPECT_EQ(err, ErrWorkersFailed);
  EXPECT_EQ(err.message(), "errors happened during the migration. Consider running it again");
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(console.Count("ERROR: swapping /blocks/OLD2->/blocks/NEW2: disk on fire"), 1u);
  EXPECT_EQ(console.Count("ERROR: swapping /blocks/OLD4->/blocks/NEW4: bad sector"), 1u);
  // The failed pairs keep their old keys; the others moved.
  EXPECT_TRUE(store_->Contains(Old(2)));
  EXPECT_TRUE(store_->Contains(Old(4)));
  EXPECT_FALSE(store_->Contains(Old(3)));
}

TEST_F(SwapperTest, FailedFinalSyncDeletesNothing) {
  ConsoleCapture console;
  auto pairs = Fill(4);
  // With no limit on the number of failures, both final syncs are refused. The copies are written
  // and counted, but without a good sync the old keys must stay, so every value ends up under both
  // keys.
  store_->FailOn(ObservedStore::kSync, "", Error::New("sync refused"));
  uint64_t total = 0;
  EXPECT_EQ(RunPool(pairs, false, &total), ErrWorkersFailed);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(console.Count("ERROR: error performing last sync: sync refused"), 1u);
  EXPECT_EQ(console.Count("ERROR: error performing last sync for deletions: sync refused"), 1u);
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(store_->Contains(Old(i)));
    EXPECT_TRUE(store_->Contains(New(i)));
  }
}

TEST_F(SwapperTest, FailedSyncInsideSwapFailsThatPairAndDeletesLater) {
  ConsoleCapture console;
  SyncSize = 1;
  auto pairs = Fill(3);
  // Only the first sync fails, the one after pair 0. The pool still reports failure at the end,
  // although the later syncs succeed.
  store_->FailOn(ObservedStore::kSync, "", Error::New("sync refused"), /*times=*/1);
  uint64_t total = 0;
  EXPECT_EQ(RunPool(pairs, false, &total), ErrWorkersFailed);
  EXPECT_EQ(total, 3u);  // the value was written; its sync failed
  EXPECT_EQ(console.Count("ERROR: swapping /blocks/OLD0->/blocks/NEW0: sync refused"), 1u);
  // The next sync deletes the pending key too.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(store_->Contains(Old(i))) << i;
}

TEST_F(SwapperTest, FailedDeleteKeepsTheListForTheNextSync) {
  ConsoleCapture console;
  SyncSize = 1;
  auto pairs = Fill(3);
  // The sync after pair 0 succeeds but the delete that follows it fails once. The pair is reported
  // as failed, and its old key has to stay on the pending list to be tried again.
  store_->FailOn(ObservedStore::kDelete, Old(0).String(), Error::New("busy"), /*times=*/1);
  uint64_t total = 0;
  EXPECT_EQ(RunPool(pairs, false, &total), ErrWorkersFailed);
  EXPECT_EQ(console.Count("ERROR: swapping /blocks/OLD0->/blocks/NEW0: busy"), 1u);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(store_->Contains(Old(i))) << i;
}

TEST_F(SwapperTest, PairWithEqualKeysKeepsItsValue) {
  ConsoleCapture console(/*verbose=*/true);
  const Key k = NewKey("/blocks/CIQSAME");
  ASSERT_FALSE(store_->Put(k, "precious"));
  // Makes a sync, and the deletes after it, due at once. Were the pair treated as a normal move,
  // deleting its old key would remove the only copy.
  SyncSize = 1;
  uint64_t total = 0;
  ASSERT_FALSE(RunPool({{k, k}}, false, &total));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(store_->Value(k), "precious");
  EXPECT_EQ(console.Count("skipping /blocks/CIQSAME: its key does not change"), 1u);
}

TEST_F(SwapperTest, HandledPairsArePassedOn) {
  ConsoleCapture console;
  auto pairs = Fill(3);
  // Nothing receives from this channel while the pool runs, so it needs room for all three pairs.
  Channel<Swap> out(10);
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, true /*reverse: copies New to Old*/, &total, &out));
  // Nothing under the new keys: every pair is "not found", none passed on.
  EXPECT_EQ(out.size(), 0u);
  ASSERT_FALSE(RunPool(pairs, false, &total, &out));
  ASSERT_EQ(out.size(), 3u);
  // A single worker handles the pairs in queue order, so pair 0 comes out first.
  auto first = out.TryRecv();
  EXPECT_EQ(first->Old, Old(0));
  EXPECT_EQ(first->New, New(0));
}

TEST_F(SwapperTest, RunWorkersAddsUpCounts) {
  const CidSwapper swapper{Key(), store_, nullptr};
  // Atomic because the workers run the callback at the same time.
  std::atomic<int> calls{0};
  uint64_t total = 0;
  ASSERT_FALSE(swapper.runWorkers(8, [&] {
    calls++;
    return WorkerCounts{5, 0};
  }, &total));
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(calls.load(), 8);
  // The counter stands at 8 after the first round, so exactly one of these four workers sees 8 and
  // reports a failure. That fails the pool, yet the total is still written: 4 * 2 = 8, replacing
  // the earlier 40.
  EXPECT_EQ(swapper.runWorkers(4, [&] {
    return WorkerCounts{2, calls.fetch_add(1) == 8 ? 1u : 0u};
  }, &total), ErrWorkersFailed);
  EXPECT_EQ(total, 8u);
}

}  // namespace
}  // namespace nolt::migration
