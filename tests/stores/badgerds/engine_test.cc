#include "stores/badgerds/engine.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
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

// What a keys-only walk of a fresh read-only transaction lists: key and
// size of each entry.
std::vector<std::pair<std::string, int64_t>> KeysOnly(Engine& e) {
  auto t = e.NewTransaction(false);
  IteratorOptions io;
  io.prefetch_values = false;
  auto it = t->NewIterator(io);
  std::vector<std::pair<std::string, int64_t>> out;
  for (it->Rewind(); it->Valid(); it->Next()) out.emplace_back(it->key(), it->value_size());
  EXPECT_FALSE(it->status());
  return out;
}

// A database as another writer left it, through RocksDB itself: the data
// in the default family (large values in blob files) and whatever `side`
// adds in families of its own.
struct RawDb {
  std::unique_ptr<rocksdb::DB> db;
  std::map<std::string, rocksdb::ColumnFamilyHandle*> cf;

  // Opens `dir` with every family it has plus `extra`, created if missing.
  void Open(const std::string& dir, const std::vector<std::string>& extra = {}) {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.create_missing_column_families = true;
    o.enable_blob_files = true;
    o.min_blob_size = 1024;
    std::vector<std::string> names;
    if (!rocksdb::DB::ListColumnFamilies(o, dir, &names).ok()) names = {rocksdb::kDefaultColumnFamilyName};
    for (const std::string& n : extra) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    for (const std::string& n : names) families.emplace_back(n, rocksdb::ColumnFamilyOptions(o));
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(rocksdb::DBOptions(o), dir, families, &handles, &raw).ok());
    db.reset(raw);
    for (size_t i = 0; i < names.size(); i++) cf[names[i]] = handles[i];
  }
  // Unsynced: the files are read back by this process only.
  void Put(const std::string& family, const std::string& k, const std::string& v) {
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), cf.at(family), k, v).ok());
  }
  // The record of a complete sizes family, or "" when there is none.
  std::string Record() {
    std::string v;
    if (!cf.contains("meta") || !db->Get(rocksdb::ReadOptions(), cf["meta"], "sizes", &v).ok()) return "";
    return v;
  }
  uint32_t SizesId() { return cf.at("sizes")->GetID(); }
  void Close() {
    for (auto& [name, h] : cf) ASSERT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
    cf.clear();
    ASSERT_TRUE(db->Close().ok());
    db.reset();
  }
};

std::string Size8(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out;
}

// The sizes family is derived from the data and a keys-only walk lists it,
// so whatever state another writer, an older version or a cut-short fill
// left it in, the walk after opening lists every entry of the data with
// its size, and the family is recorded complete under its own id. A second
// open trusts the record and leaves the family as it is.
TEST_F(EngineTest, KeysOnlyWalksListEveryEntryWhateverTheSizesFamilyHeld) {
  constexpr int kEntries = 2500;
  struct Case {
    const char* name;
    std::vector<std::string> side;  // families made before the engine opens
    // Fills the side families (the data is written already).
    std::function<void(RawDb&)> prepare;
  } cases[] = {
      {"no side families (written before sizes were kept)", {}, [](RawDb&) {}},
      {"side families made empty by a tool", {"sizes", "expiry"}, [](RawDb&) {}},
      {"a fill cut short after its first batch",
       {"sizes", "expiry", "meta"},
       [](RawDb& db) {
         for (int i = 0; i < 1000; i++) db.Put("sizes", Key(i), Size8(i % 100));
       }},
      {"complete sizes without a record (before the record was kept)",
       {"sizes", "expiry"},
       [](RawDb& db) {
         for (int i = 0; i < kEntries; i++) db.Put("sizes", Key(i), Size8(i % 100));
       }},
      {"stale and wrong entries",
       {"sizes", "expiry"},
       [](RawDb& db) {
         db.Put("sizes", "/gone", Size8(7));
         db.Put("sizes", Key(3), Size8(999));
       }},
      {"a record that names a family dropped and made anew since",
       {"sizes", "expiry", "meta"},
       [](RawDb& db) {
         db.Put("meta", "sizes", Size8(db.SizesId()));
         ASSERT_TRUE(db.db->DropColumnFamily(db.cf["sizes"]).ok());
         ASSERT_TRUE(db.db->DestroyColumnFamilyHandle(db.cf["sizes"]).ok());
         rocksdb::ColumnFamilyHandle* h = nullptr;
         ASSERT_TRUE(db.db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "sizes", &h).ok());
         db.cf["sizes"] = h;
       }},
  };
  std::vector<std::pair<std::string, int64_t>> want;
  for (int i = 0; i < kEntries; i++) want.emplace_back(Key(i), i % 8 == 0 ? 2000 + i : i % 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    fs::remove_all(dir_);
    {
      RawDb db;
      db.Open(dir_.string());
      for (const auto& [k, n] : want) db.Put(rocksdb::kDefaultColumnFamilyName, k, std::string(n, 'v'));
      db.Close();
      db.Open(dir_.string(), c.side);
      c.prepare(db);
      db.Close();
    }
    Open();
    EXPECT_EQ(KeysOnly(*engine_), want);
    Item item;
    auto t = engine_->NewTransaction(false);
    ASSERT_FALSE(t->Get(Key(42), &item, false, /*value=*/false));
    EXPECT_EQ(item.size, 42);
    EXPECT_EQ(item.value, "");
    t.reset();
    ASSERT_FALSE(engine_->Close());
    uint32_t id = 0;
    {
      RawDb db;
      db.Open(dir_.string());
      id = db.SizesId();
      EXPECT_EQ(db.Record(), Size8(id));
      db.Close();
    }
    Open();
    EXPECT_EQ(KeysOnly(*engine_), want);
    ASSERT_FALSE(engine_->Close());
    RawDb db;
    db.Open(dir_.string());
    EXPECT_EQ(db.SizesId(), id) << "a recorded family was filled again";
    db.Close();
  }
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
