/*
 * Runs the engine against real databases in a temporary directory to check value-log garbage
 * collection and the value sizes it reports without reading values. The fixture shares one
 * directory and one engine: a test may plant files there first, must call Open before Put, and
 * closes the engine before opening it again on the same data. Sizes are checked for stored,
 * pending and value-log entries, and for a database written by plain RocksDB.
 */
#include "stores/badgerds/engine.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stores/badgerds/engine_batch.h"
#include "stores/badgerds/engine_iterator.h"
#include "stores/badgerds/engine_txn.h"

namespace nolt::badgerds {
namespace {

namespace fs = std::filesystem;

// Zero-padded, so that the value-log files fill in the order of i.
std::string Key(int i) {
  // Four digits also make byte order equal numeric order up to 9999, which the size walk relies on
  // when it compares its nth key with Key(n).
  char buf[16];
  std::snprintf(buf, sizeof(buf), "/k%04d", i);
  return buf;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("engine_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    engine_.reset();
    fs::remove_all(dir_);
  }
  void Open(EngineOptions o = EngineOptions()) {
    // A fatal assertion here leaves just this helper, so the calling test runs on after a failed
    // open.
    ASSERT_FALSE(Engine::Open(dir_.string(), o, nullptr, &engine_));
  }
  Error Put(const std::string& k, const std::string& v) {
    auto t = engine_->NewTransaction(true, false);
    if (Error err = t->Set(k, v)) return err;
    return t->Commit();
  }

  fs::path dir_;
  std::unique_ptr<Engine> engine_;
};

// A value of 100000 bytes is over the 1000-byte threshold and goes to the value log. Ten of them
// make 1000000 bytes, still under the 1048576-byte limit, so the eleventh completes a file. Each
// phase closes and reopens, because garbage is accounted by the compaction at close.
TEST_F(EngineTest, GarbageCollectionRewritesOnlyAtTheRatio) {
  EngineOptions o;
  o.value_threshold = 1000;
  o.value_log_file_size = 1 << 20;
  // Compacting while closing makes the tree account the garbage.
  o.compact_l0_on_close = true;
  Open(o);
  EXPECT_TRUE(Is(engine_->RunValueLogGC(0.5), ErrNoRewrite));
  const std::string big(100000, 'x');
  for (int i = 0; i < 40; i++) ASSERT_FALSE(Put(Key(i), big));
  ASSERT_FALSE(engine_->Close());
  Open(o);
  EXPECT_TRUE(Is(engine_->RunValueLogGC(0.5), ErrNoRewrite));
  // Ten of the eleven values of the first file rewritten: 91% garbage.
  for (int i = 0; i < 10; i++) ASSERT_FALSE(Put(Key(i), big + "y"));
  ASSERT_FALSE(engine_->Close());
  Open(o);
  EXPECT_TRUE(Is(engine_->RunValueLogGC(0.95), ErrNoRewrite));
  // Key 10 is the eleventh value of the first file, so overwriting it leaves that file without a
  // live value.
  for (int i = 10; i < 17; i++) ASSERT_FALSE(Put(Key(i), big + "y"));
  ASSERT_FALSE(engine_->Close());
  Open(o);
  uint64_t tree = 0, before = 0, after = 0;
  engine_->Size(&tree, &before);
  ASSERT_FALSE(engine_->RunValueLogGC(0.5));
  engine_->Size(&tree, &after);
  EXPECT_LT(after, before);
  EXPECT_TRUE(Is(engine_->RunValueLogGC(0.5), ErrNoRewrite));
  auto t = engine_->NewTransaction(false);
  for (int i = 0; i < 40; i++) {
    Item item;
    ASSERT_FALSE(t->Get(Key(i), &item));
    EXPECT_EQ(item.value, i < 17 ? big + "y" : big);
  }
}

TEST_F(EngineTest, GarbageCollectionIsRejectedWhileClosing) {
  Open();
  engine_->BlockGC();
  EXPECT_TRUE(Is(engine_->RunValueLogGC(0.5), ErrRejected));
  // A ratio of 0 gets a different error even while collection is blocked.
  EXPECT_TRUE(engine_->RunValueLogGC(0) && !Is(engine_->RunValueLogGC(0), ErrRejected));
}

// A database that holds values but no recorded sizes (written before sizes
// were kept) gets them recorded when it is opened.
TEST_F(EngineTest, SizesAreRecordedForAnOlderDatabase) {
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, dir_.string(), &raw).ok());
    // Owning the handle closes the database at the end of the block; RocksDB's directory lock
    // would otherwise make the engine's open fail.
    std::unique_ptr<rocksdb::DB> db(raw);
    for (int i = 0; i < 2500; i++) {
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), Key(i), std::string(i % 100, 'v')).ok());
    }
  }
  Open();
  auto t = engine_->NewTransaction(false);
  IteratorOptions io;
  io.prefetch_values = false;
  auto it = t->NewIterator(io);
  int n = 0;
  for (it->Rewind(); it->Valid(); it->Next(), n++) {
    ASSERT_EQ(it->key(), Key(n));
    EXPECT_EQ(it->value_size(), n % 100);
    std::string v;
    EXPECT_TRUE(it->ValueCopy(&v));  // values are not read on this walk
  }
  EXPECT_EQ(n, 2500);
  it.reset();
  Item item;
  ASSERT_FALSE(t->Get(Key(42), &item, false, /*value=*/false));
  EXPECT_EQ(item.size, 42);
  EXPECT_EQ(item.value, "");
}

TEST_F(EngineTest, KeysOnlyWalksSeeSizesOfPendingWritesAndValueLogEntries) {
  EngineOptions o;
  o.value_threshold = 1000;
  Open(o);
  ASSERT_FALSE(Put("/a", std::string(5000, 'a')));
  ASSERT_FALSE(Put("/b", "bb"));
  auto t = engine_->NewTransaction(true);
  ASSERT_FALSE(t->Set("/c", std::string(3000, 'c')));
  ASSERT_FALSE(t->Delete("/b"));
  IteratorOptions io;
  io.prefetch_values = false;
  io.reverse = true;
  auto it = t->NewIterator(io);
  std::vector<std::pair<std::string, int64_t>> seen;
  for (it->Rewind(); it->Valid(); it->Next()) seen.emplace_back(it->key(), it->value_size());
  // The uncommitted delete hides /b, and the uncommitted /c reports its 3000 bytes.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"/c", 3000}, {"/a", 5000}}));
}

}  // namespace
}  // namespace nolt::badgerds
