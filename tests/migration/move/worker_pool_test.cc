#include "migration/move/worker_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/os_error.h"
#include "migration/fixture.h"
#include "migration/move/generic_worker.h"
#include "migration/move/pool_feed.h"

namespace nolt::migration {
namespace {

using testing::ConsoleCapture;
using testing::FeedPool;
using testing::ObservedStore;

constexpr char kSyncLine[] = "Generic migration worker syncing after ";

class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = MoveOptions();
    store_ = std::make_shared<ObservedStore>();
  }
  void TearDown() override {
    EXPECT_TRUE(store_->violations().empty()) << store_->violations().front();
  }

  static Key Old(int i) { return NewKey("/blocks/OLD" + std::to_string(i)); }
  static Key New(int i) { return NewKey("/blocks/NEW" + std::to_string(i)); }

  // Stores `n` values under their old keys and queues their pairs.
  std::vector<Swap> Fill(int n, size_t value_size = 10) {
    std::vector<Swap> pairs;
    for (int i = 0; i < n; i++) {
      EXPECT_FALSE(store_->Put(Old(i), std::string(value_size, static_cast<char>('a' + i % 26))));
      store_->Watch(Old(i), New(i));
      pairs.push_back({Old(i), New(i)});
    }
    return pairs;
  }

  // A pool over the fixture's store with the options the test set.
  WorkerPool Pool() const { return WorkerPool{store_, options_}; }

  // Runs a pool over `pairs` fed by a producer task, like the replay.
  Error RunPool(const std::vector<Swap>& pairs, bool reverse, uint64_t* total) {
    WorkerCounts counts;
    Error err = FeedPool(Pool(), pairs, reverse, &counts);
    *total = counts.handled;
    return err;
  }
  Error RunPool(const std::vector<Swap>& pairs, bool reverse, WorkerCounts* counts,
                const WorkerPool& pool) {
    return FeedPool(pool, pairs, reverse, counts);
  }

  // The console lines without their time stamps ("<time>: ").
  static std::vector<std::string> Untimed(const ConsoleCapture& console) {
    std::vector<std::string> out;
    for (const std::string& l : console.lines()) {
      const size_t at = l.find(": Generic");
      out.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }
    return out;
  }

  MoveOptions options_;
  std::shared_ptr<ObservedStore> store_;
};

TEST_F(WorkerPoolTest, ForwardMovesEveryValueAndDeletesOldKeys) {
  for (int64_t workers : {1, 8}) {
    SetUp();
    options_.workers = static_cast<size_t>(workers);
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
    // The replay's pool has no prefix: the whole stack is synced.
    for (const std::string& p : store_->sync_prefixes()) EXPECT_EQ(p, "");
    TearDown();
  }
}

TEST_F(WorkerPoolTest, ReverseCopiesBackAndKeepsNewKeys) {
  ConsoleCapture console;
  for (int i = 0; i < 20; i++) ASSERT_FALSE(store_->Put(New(i), "v" + std::to_string(i)));
  std::vector<Swap> pairs;
  for (int i = 0; i < 20; i++) pairs.push_back({Old(i), New(i)});
  options_.sync_size = 1;  // syncs after every pair; still nothing is deleted
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, /*reverse=*/true, &total));
  EXPECT_EQ(total, 20u);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(store_->Value(Old(i)), "v" + std::to_string(i));
    EXPECT_EQ(store_->Value(New(i)), "v" + std::to_string(i));
  }
}

TEST_F(WorkerPoolTest, SyncSizeOfOneSyncsAndDeletesAfterEveryPair) {
  ConsoleCapture console;
  options_.sync_size = 1;
  auto pairs = Fill(30);
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, false, &total));
  EXPECT_EQ(total, 30u);
  EXPECT_EQ(store_->syncs(), 32u);  // one per pair, then the two final ones
  EXPECT_EQ(store_->Size(), 30u);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_TRUE(lines[0].ends_with(": Generic migration worker syncing after 1 objects migrated"));
  EXPECT_TRUE(lines[29].ends_with(": Generic migration worker syncing after 30 objects migrated"));
  EXPECT_TRUE(lines[31].ends_with(": Generic migration worker syncing after 30 objects migrated"));
}

TEST_F(WorkerPoolTest, SyncsWhenTheWrittenBytesReachTheSyncSize) {
  ConsoleCapture console;
  options_.sync_size = 25;
  auto pairs = Fill(10, 10);  // 10 bytes each: a sync after pairs 3, 6 and 9
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, false, &total));
  EXPECT_EQ(store_->syncs(), 5u);
  EXPECT_EQ(console.CountEnding(" syncing after 3 objects migrated"), 1u);
  EXPECT_EQ(console.CountEnding(" syncing after 9 objects migrated"), 1u);
  EXPECT_EQ(console.CountEnding(" syncing after 10 objects migrated"), 2u);
}

TEST_F(WorkerPoolTest, ClosedQueuePrintsTwoSyncLinesPerTask) {
  ConsoleCapture console;
  options_.workers = 3;
  uint64_t total = 7;
  ASSERT_FALSE(RunPool({}, false, &total));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(console.CountEnding(": Generic migration worker syncing after 0 objects migrated"), 6u);
  EXPECT_EQ(console.lines().size(), 6u);
}

TEST_F(WorkerPoolTest, MissingReadKeyIsSkippedWithoutFailing) {
  for (bool reverse : {false, true}) {
    SetUp();
    ConsoleCapture console;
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

// The read key is gone and the look-up of the written key fails: the block
// may well be there, so the pair is a failure with its cause, never
// "Could not find".
TEST_F(WorkerPoolTest, FailedLookUpOfTheWrittenKeyIsAFailureNotAMissingBlock) {
  for (bool reverse : {false, true}) {
    SetUp();
    ConsoleCapture console;
    const Key& from = reverse ? New(0) : Old(0);
    const Key& to = reverse ? Old(0) : New(0);
    ASSERT_FALSE(store_->Put(to, "x"));
    store_->FailOn(ObservedStore::kHas, to.String(), Error::New("bad sector"));
    uint64_t total = 0;
    EXPECT_EQ(RunPool({{Old(0), New(0)}}, reverse, &total), ErrWorkersFailed);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(console.Count("ERROR: swapping " + from.String() + "->" + to.String() +
                            ": bad sector"),
              1u)
        << console.text();
    EXPECT_EQ(console.text().find("Could not find"), std::string::npos) << console.text();
    EXPECT_TRUE(store_->Contains(to));
  }
}

TEST_F(WorkerPoolTest, FailedPairsAreCountedAndFailThePool) {
  ConsoleCapture console;
  auto pairs = Fill(5);
  const Error boom = Error::New("disk on fire");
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

TEST_F(WorkerPoolTest, FailedFinalSyncDeletesNothing) {
  ConsoleCapture console;
  auto pairs = Fill(4);
  store_->FailOn(ObservedStore::kSync, "", Error::New("sync refused"));
  uint64_t total = 0;
  Error err = RunPool(pairs, false, &total);
  EXPECT_TRUE(Is(err, ErrWorkersFailed)) << err.message();
  EXPECT_TRUE(Is(err, ErrSyncFailed)) << err.message();
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(console.Count("ERROR: error performing last sync: sync refused"), 1u);
  // The sync for the deletions is not even tried: nothing could follow it.
  EXPECT_EQ(console.Count("ERROR: error performing last sync for deletions"), 0u);
  EXPECT_EQ(store_->syncs(), 1u);
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(store_->Contains(Old(i)));
    EXPECT_TRUE(store_->Contains(New(i)));
  }
}

// A failed sync is final: a later sync that succeeds proves nothing about
// what the failed one was to make durable, so no old key is deleted after
// it, by any task of the pool; the pool stops with one line naming the
// failure; a rerun finishes. The fixture flags any delete after a failed
// sync.
TEST_F(WorkerPoolTest, FailedSyncIsFinalForThePool) {
  struct Case {
    const char* name;
    int64_t workers;
    int fail_at;  // which sync fails (1 = the first)
  } cases[] = {{"first sync, one task", 1, 1},
               {"second sync, one task", 1, 2},
               {"first sync, eight tasks", 8, 1}};
  for (const Case& c : cases) {
    SetUp();
    options_.workers = static_cast<size_t>(c.workers);
    options_.sync_size = 1;  // a sync after every pair
    ConsoleCapture console;
    auto pairs = Fill(200);
    store_->FailOn(ObservedStore::kSync, "", Error::New("sync refused"), /*times=*/1,
                   /*pass=*/c.fail_at - 1);
    WorkerCounts counts;
    Error err = RunPool(pairs, false, &counts, Pool());
    EXPECT_TRUE(Is(err, ErrSyncFailed)) << c.name << ": " << err.message();
    EXPECT_TRUE(Is(err, ErrWorkersFailed)) << c.name;
    EXPECT_NE(err.message().find("sync refused"), std::string::npos) << c.name;
    EXPECT_EQ(console.CountContaining("ERROR"), 1u) << c.name << "\n" << console.text();
    EXPECT_EQ(console.CountContaining("sync refused"), 1u) << c.name;
    // Stopped: most pairs were never begun.
    size_t untouched = 0;
    for (const Swap& p : pairs) untouched += store_->Contains(p.new_key) ? 0 : 1;
    EXPECT_GT(untouched, 100u) << c.name;
    EXPECT_TRUE(store_->violations().empty()) << c.name << ": " << store_->violations().front();
    // The rerun finishes.
    store_->ClearFailures();
    WorkerCounts again;
    EXPECT_FALSE(RunPool(pairs, false, &again, Pool())) << c.name;
    for (int i = 0; i < 200; i++) {
      EXPECT_FALSE(store_->Contains(Old(i))) << c.name << " " << i;
      EXPECT_TRUE(store_->Contains(New(i))) << c.name << " " << i;
    }
    TearDown();
  }
}

// The failed sync is the failure of the pair that triggered it, with the
// usual line; the old keys waiting for it stay, and so do those after it.
TEST_F(WorkerPoolTest, FailedSyncInsideSwapFailsThatPairAndDeletesNothingAfter) {
  ConsoleCapture console;
  options_.sync_size = 1;
  auto pairs = Fill(3);
  store_->FailOn(ObservedStore::kSync, "", Error::New("sync refused"), /*times=*/1);
  uint64_t total = 0;
  Error err = RunPool(pairs, false, &total);
  EXPECT_TRUE(Is(err, ErrWorkersFailed)) << err.message();
  EXPECT_TRUE(Is(err, ErrSyncFailed)) << err.message();
  EXPECT_EQ(total, 1u);  // the value was written; its sync failed; the pool stopped
  EXPECT_EQ(console.Count("ERROR: swapping /blocks/OLD0->/blocks/NEW0: sync refused"), 1u);
  EXPECT_TRUE(store_->Contains(Old(0)));
  EXPECT_TRUE(store_->Contains(New(0)));
  for (int i = 1; i < 3; i++) EXPECT_TRUE(store_->Contains(Old(i))) << i;
}

TEST_F(WorkerPoolTest, FailedDeleteKeepsTheListForTheNextSync) {
  ConsoleCapture console;
  options_.sync_size = 1;
  auto pairs = Fill(3);
  store_->FailOn(ObservedStore::kDelete, Old(0).String(), Error::New("busy"), /*times=*/1);
  uint64_t total = 0;
  EXPECT_EQ(RunPool(pairs, false, &total), ErrWorkersFailed);
  EXPECT_EQ(console.Count("ERROR: swapping /blocks/OLD0->/blocks/NEW0: busy"), 1u);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(store_->Contains(Old(i))) << i;
}

TEST_F(WorkerPoolTest, PairWithEqualKeysKeepsItsValue) {
  ConsoleCapture console(/*verbose=*/true);
  const Key k = NewKey("/blocks/CIQSAME");
  ASSERT_FALSE(store_->Put(k, "precious"));
  options_.sync_size = 1;
  uint64_t total = 0;
  ASSERT_FALSE(RunPool({{k, k}}, false, &total));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(store_->Value(k), "precious");
  EXPECT_EQ(console.Count("skipping /blocks/CIQSAME: its key does not change"), 1u);
}

// Writes go through the store's batches; the lines are those of one write
// per pair, which a store without batches still gets.
TEST_F(WorkerPoolTest, BatchedAndSingleWritesPrintTheSameLines) {
  std::vector<std::string> lines[2];
  for (bool batches : {true, false}) {
    SetUp();
    if (!batches) store_->RefuseBatches();
    options_.sync_size = 25;
    ConsoleCapture console;
    auto pairs = Fill(10, 10);
    pairs.push_back({Old(99), New(99)});  // missing under both keys
    uint64_t total = 0;
    ASSERT_FALSE(RunPool(pairs, false, &total));
    EXPECT_EQ(total, 10u);
    for (int i = 0; i < 10; i++) EXPECT_FALSE(store_->Contains(Old(i))) << i;
    EXPECT_EQ(store_->syncs(), 5u);
    EXPECT_EQ(store_->commits() > 0, batches);
    lines[batches ? 0 : 1] = Untimed(console);
    TearDown();
  }
  const std::vector<std::string> want = {
      "Generic migration worker syncing after 3 objects migrated",
      "Generic migration worker syncing after 6 objects migrated",
      "Generic migration worker syncing after 9 objects migrated",
      "ERROR: could not swap /blocks/OLD99->/blocks/NEW99. Could not find /blocks/OLD99 even "
      "though it was in the backup file. Skipping.",
      "Generic migration worker syncing after 10 objects migrated",
      "Generic migration worker syncing after 10 objects migrated",
  };
  EXPECT_EQ(lines[0], want);
  EXPECT_EQ(lines[1], want);
}

// Many small values: the batch is committed at its key bound, and the old
// keys are synced and deleted at theirs, with no sync line of their own.
TEST_F(WorkerPoolTest, BatchBoundsCommitAndDeleteWithoutExtraLines) {
  ConsoleCapture console;
  const int n = static_cast<int>(kMaxPendingDeletes) + 1000;
  std::vector<Swap> pairs;
  for (int i = 0; i < n; i++) {
    ASSERT_FALSE(store_->Put(Old(i), "v"));
    pairs.push_back({Old(i), New(i)});
  }
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, false, &total));
  EXPECT_EQ(total, static_cast<uint64_t>(n));
  EXPECT_EQ(store_->Size(), static_cast<size_t>(n));
  EXPECT_GE(store_->commits(), static_cast<uint64_t>(n) / kMaxBatchKeys);
  EXPECT_EQ(store_->syncs(), 3u);  // one at the bound of pending deletes
  EXPECT_EQ(console.lines().size(), 2u);
}

// The old keys synced at a bound are deleted by the next batch's commit:
// one commit per batch of puts, and one of its own only for the last old
// keys. The fixture flags a delete that comes before the sync of its new
// key.
TEST_F(WorkerPoolTest, OldKeysRideInTheNextBatch) {
  ConsoleCapture console;
  const int n = 2 * static_cast<int>(kMaxPendingDeletes) + 10;
  std::vector<Swap> pairs;
  for (int i = 0; i < n; i++) {
    ASSERT_FALSE(store_->Put(Old(i), "v"));
    store_->Watch(Old(i), New(i));
    pairs.push_back({Old(i), New(i)});
  }
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, false, &total));
  EXPECT_EQ(total, static_cast<uint64_t>(n));
  EXPECT_EQ(store_->Size(), static_cast<size_t>(n));
  // Two full batches, the last one with the second's old keys, and the
  // last old keys on their own.
  EXPECT_EQ(store_->commits(), 4u);
  EXPECT_EQ(store_->syncs(), 4u);
}

// A failed commit fails every pair of its batch, and none of their old
// keys is deleted; the batches before and after it go through.
TEST_F(WorkerPoolTest, FailedCommitCountsItsPairsAndKeepsTheirOldKeys) {
  ConsoleCapture console;
  options_.sync_size = 25;  // batches of three pairs
  auto pairs = Fill(10, 10);
  store_->FailOn(ObservedStore::kCommit, "", Error::New("write refused"), /*times=*/1);
  WorkerCounts counts;
  EXPECT_EQ(RunPool(pairs, false, &counts, Pool()), ErrWorkersFailed);
  EXPECT_EQ(counts.handled, 7u);
  EXPECT_GE(counts.failed, 3u);
  EXPECT_EQ(console.Count("ERROR: swapping /blocks/OLD2->/blocks/NEW2: write refused"), 1u);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(store_->Contains(Old(i))) << i;
    EXPECT_FALSE(store_->Contains(New(i))) << i;
  }
  for (int i = 3; i < 10; i++) EXPECT_FALSE(store_->Contains(Old(i))) << i;
  // The sync lines count only what was written; the failed batch's sync
  // was not reached.
  EXPECT_EQ(console.CountEnding(" syncing after 3 objects migrated"), 1u);
  EXPECT_EQ(console.CountEnding(" syncing after 6 objects migrated"), 1u);
  EXPECT_EQ(console.CountEnding(" syncing after 7 objects migrated"), 2u);
  EXPECT_EQ(console.lines().size(), 5u);
}

// A rerun meets pairs that an earlier run moved: no error line, counted,
// listed; a key missing under both names keeps its line.
TEST_F(WorkerPoolTest, PairsMovedBeforeAreCountedNotReported) {
  for (bool reverse : {false, true}) {
    SetUp();
    ConsoleCapture console;
    for (int i = 0; i < 3; i++) ASSERT_FALSE(store_->Put(reverse ? Old(i) : New(i), "moved"));
    uint64_t progress = 0;
    WorkerPool pool = Pool();
    pool.options.on_progress = [&](uint64_t n) { progress += n; };
    WorkerCounts counts;
    std::vector<Swap> pairs = {{Old(0), New(0)}, {Old(1), New(1)}, {Old(2), New(2)},
                               {Old(7), New(7)}};
    ASSERT_FALSE(RunPool(pairs, reverse, &counts, pool));
    EXPECT_EQ(counts.handled, 0u);
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(counts.already, 3u);
    ASSERT_EQ(counts.already_pairs.size(), 3u);
    EXPECT_EQ(counts.already_pairs[0].old_key, reverse ? New(0) : Old(0));  // (read, written)
    EXPECT_EQ(progress, 3u);
    EXPECT_EQ(console.CountEnding("Could not find " + (reverse ? New(7) : Old(7)).String() +
                                  " even though it was in the backup file. Skipping."),
              1u);
    EXPECT_EQ(console.lines().size(), 3u);  // that line and the two sync lines
    TearDown();
  }
}

// Stopping: the worker finishes the pair in hand, makes what it did
// durable (its old keys deleted after a sync) and returns the context's
// error; the producer, sending with the context, is not left waiting.
TEST_F(WorkerPoolTest, CancelledPoolStopsAfterThePairInHand) {
  ConsoleCapture console;
  auto pairs = Fill(50);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WorkerPool pool = Pool();
  pool.options.ctx = ctx;
  uint64_t seen = 0;
  pool.options.on_progress = [&, cancel = cancel](uint64_t n) {
    seen += n;
    if (seen == 5) cancel();
  };
  WorkerCounts counts;
  Error err = RunPool(pairs, false, &counts, pool);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  EXPECT_FALSE(Is(err, ErrWorkersFailed));
  EXPECT_EQ(counts.handled, 5u);
  for (int i = 0; i < 5; i++) EXPECT_FALSE(store_->Contains(Old(i))) << i;
  for (int i = 5; i < 50; i++) EXPECT_TRUE(store_->Contains(Old(i))) << i;
  EXPECT_EQ(console.CountEnding(" syncing after 5 objects migrated"), 2u);
}

// The first "no space left on device" stops every worker: one error for
// the caller, no line per pair, and the pairs after it are left alone.
TEST_F(WorkerPoolTest, FullDiskStopsThePoolWithOneError) {
  ConsoleCapture console;
  auto pairs = Fill(2000);
  store_->FailOn(ObservedStore::kPut, New(10).String(),
                 Error::Wrap(ErrNoSpace, "write /x: no space left on device"));
  WorkerCounts counts;
  Error err = RunPool(pairs, false, &counts, Pool());
  EXPECT_TRUE(Is(err, ErrDiskFull)) << err.message();
  EXPECT_TRUE(Is(err, ErrWorkersFailed));
  EXPECT_NE(err.message().find("write /x: no space left on device"), std::string::npos);
  EXPECT_EQ(counts.handled, 10u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(console.lines().size(), 2u) << console.text();  // the two sync lines
  for (int i = 0; i < 10; i++) EXPECT_FALSE(store_->Contains(Old(i))) << i;
  for (int i = 10; i < 2000; i++) EXPECT_TRUE(store_->Contains(Old(i))) << i;
}

TEST_F(WorkerPoolTest, RunWorkersAddsUpCounts) {
  const WorkerPool pool = Pool();
  std::atomic<int> calls{0};
  uint64_t total = 0;
  ASSERT_FALSE(pool.RunWorkers(8, [&] {
    calls++;
    return WorkerCounts{5, 0};
  }, &total));
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(calls.load(), 8);
  EXPECT_EQ(pool.RunWorkers(4, [&] {
    return WorkerCounts{2, calls.fetch_add(1) == 8 ? 1u : 0u};
  }, &total), ErrWorkersFailed);
  EXPECT_EQ(total, 8u);
}

}  // namespace
}  // namespace nolt::migration
