// The datastore contract, checked the same way over every store and over
// the wrappers stacked on a real store: reads and writes, ErrNotFound
// through every layer, batches, queries (prefixes, orders, filters, limits,
// offsets, keys only), Sync, Close and what follows it, and many callers at
// once.
//
// Each store says in its Traits where its contract differs from the
// general one (flat keys only; what still works after Close); everything
// else is held to the same assertions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "datastore/datastore.h"
#include "datastore/keytransform/keytransform.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/query/query.h"
#include "datastore/sync/mutex_datastore.h"
#include "logging/log_datastore.h"
#include "measure/measure.h"
#include "stores/badgerds/datastore.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/shard.h"
#include "stores/levelds/datastore.h"
#include "stores/query_builder.h"
#include "testutil/lossy_filesystem.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;

// What still answers after Close.
enum class AfterClose {
  kEverything,   // Close does nothing (memory)
  kReads,        // writes fail, reads still answer (flat files)
  kNothing,      // every operation fails
};

struct Traits {
  // Keys of more than one component can be stored.
  bool nested_keys = true;
  // What was written survives closing and opening again.
  bool persistent = true;
  AfterClose after_close = AfterClose::kNothing;
  // The store reaches the disk only through the FileSystem it is opened
  // with, so a power cut can be played on what it wrote.
  bool through_fs = false;
};

// Opens the store kept in `dir` (created on first use), over `disk` where
// the store takes one (through_fs).
using OpenFunc =
    std::function<Error(const fs::path& dir, FileSystem& disk, std::shared_ptr<Batching>* out)>;

// One parameter of the suite. The name becomes the last part of each generated test name, so it
// must be unique and use only letters, digits and underscores, as googletest requires.
struct StoreCase {
  std::string name;
  Traits traits;
  OpenFunc open;
};

Error OpenLevelDB(const fs::path& dir, FileSystem&, std::shared_ptr<Batching>* out) {
  std::shared_ptr<levelds::Datastore> ds;
  if (Error err = levelds::NewDatastore(dir.string(), nullptr, &ds)) return err;
  *out = std::move(ds);
  return Error();
}

Error OpenBadger(const fs::path& dir, FileSystem&, std::shared_ptr<Batching>* out) {
  badgerds::Options o = badgerds::DefaultOptions();
  o.gc_interval = std::chrono::nanoseconds::zero();
  o.engine.sync_writes = false;
  std::shared_ptr<badgerds::Datastore> ds;
  if (Error err = badgerds::NewDatastore(dir.string(), &o, &ds)) return err;
  *out = std::move(ds);
  return Error();
}

OpenFunc OpenFlatfs(bool sync) {
  return [sync](const fs::path& dir, FileSystem& disk, std::shared_ptr<Batching>* out) -> Error {
    flatfs::ShardIdV1 shard;
    if (Error err = flatfs::ParseShardFunc("/repo/flatfs/shard/v1/next-to-last/2", &shard)) {
      return err;
    }
    flatfs::Options o;
    o.sync = sync;
    o.fs = &disk;
    std::shared_ptr<flatfs::Datastore> ds;
    if (Error err = flatfs::CreateOrOpen(dir.string(), shard, o, &ds)) return err;
    *out = std::move(ds);
    return Error();
  };
}

// A wrapper around a LevelDB store kept in dir/db.
OpenFunc OverLevelDB(std::function<std::shared_ptr<Batching>(std::shared_ptr<Batching>)> wrap) {
  return [wrap](const fs::path& dir, FileSystem& disk, std::shared_ptr<Batching>* out) -> Error {
    std::shared_ptr<Batching> child;
    if (Error err = OpenLevelDB(dir / "db", disk, &child)) return err;
    *out = wrap(std::move(child));
    return Error();
  };
}

std::vector<StoreCase> Stores() {
  static std::atomic<int> measured{0};
  return {
      {"memory", {.persistent = false, .after_close = AfterClose::kEverything},
       [](const fs::path&, FileSystem&, std::shared_ptr<Batching>* out) {
         *out = MutexWrap(NewMapDatastore());
         return Error();
       }},
      {"flatfs_sync", {.nested_keys = false, .after_close = AfterClose::kReads, .through_fs = true},
       OpenFlatfs(true)},
      {"flatfs_nosync",
       {.nested_keys = false, .after_close = AfterClose::kReads, .through_fs = true},
       OpenFlatfs(false)},
      {"levelds", {}, OpenLevelDB},
      {"badgerds", {}, OpenBadger},
      // "/P" lives in a store of its own, everything else in the root one.
      {"mount_over_levelds", {},
       [](const fs::path& dir, FileSystem& disk, std::shared_ptr<Batching>* out) -> Error {
         std::shared_ptr<Batching> p, root;
         if (Error err = OpenLevelDB(dir / "p", disk, &p)) return err;
         if (Error err = OpenLevelDB(dir / "root", disk, &root)) return err;
         *out = mount::New({{NewKey("/P"), p}, {NewKey("/"), root}});
         return Error();
       }},
      {"measure_over_levelds", {}, OverLevelDB([](std::shared_ptr<Batching> c) {
         return measure::New(Format("conformance%d", measured++), std::move(c));
       })},
      {"log_over_levelds", {}, OverLevelDB([](std::shared_ptr<Batching> c) {
         return logging::NewLogDatastore(std::move(c), "conformance");
       })},
      {"keytransform_over_levelds", {}, OverLevelDB([](std::shared_ptr<Batching> c) {
         return keytransform::Wrap(std::move(c), NewKey("/ns"));
       })},
  };
}

class ConformanceTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    // For a parameterised test the name has the form UseAfterClose/levelds. The slash is replaced
    // so that the result is a single directory name, UseAfterClose_levelds.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    // The process id keeps two runs of the binary at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("conformance-" + std::to_string(::getpid()) + "-" + name);
    // Process ids are reused, so a run that died earlier may have left a directory of the same
    // name. Old data in it would break the tests that expect missing keys.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A failed ASSERT inside Open() returns only from Open(). Googletest still skips the test body
    // when SetUp has recorded a fatal failure, so no test starts with a null store.
    Open();
  }
  void TearDown() override {
    if (ds_ != nullptr) {
      // A store already closed by the test may answer that it is.
      Error err = ds_->Close();
      (void)err;
    }
    // The store is destroyed before its directory is removed, so it no longer has files open
    // there.
    ds_.reset();
    fs::remove_all(dir_);
  }

  const Traits& traits() const { return GetParam().traits; }
  void Open(const std::string& store = "store") {
    Error err = GetParam().open(dir_ / store, disk_, &ds_);
    ASSERT_FALSE(err) << err.message();
  }
  void Reopen() {
    ASSERT_FALSE(ds_->Close());
    ds_.reset();
    Open();
  }

  // Every result of the query, or the error that ended it.
  Error Run(const query::Query& q, std::vector<query::Entry>* out) {
    // Cleared first so that callers can pass the same vector to several queries without mixing
    // their results.
    out->clear();
    query::ResultsPtr r;
    if (Error err = ds_->Query(q, &r)) return err;
    Error err = r->Rest(out);
    // Close runs whether or not Rest failed, because it sits in the initialiser of the if. Its
    // error is returned only when reading went well, so the first error is the one the caller
    // sees.
    if (Error cerr = r->Close(); !err) err = cerr;
    return err;
  }
  // Keys come back in the order the store gave them, so compare this directly only for queries
  // with an order or with at most one result. A failed query is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value.
  std::vector<std::string> Keys(const query::Query& q) {
    std::vector<query::Entry> entries;
    Error err = Run(q, &entries);
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.key);
    return keys;
  }
  std::vector<std::string> SortedKeys(const query::Query& q) {
    std::vector<std::string> keys = Keys(q);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The map hands over its entries sorted by key, so the writes happen in key order whatever order
  // the caller listed them in. A test that needs another insertion order must call Put itself.
  void PutAll(const std::map<std::string, std::string>& kv) {
    for (const auto& [k, v] : kv) ASSERT_FALSE(ds_->Put(NewKey(k), v)) << k;
  }

  fs::path dir_;
  testutil::LossyFileSystem disk_;
  // Null until Open() succeeds, and again between the reset and the opening in Reopen().
  std::shared_ptr<Batching> ds_;
};

// The outputs start with values the calls must change: size goes from 0 to -1 and has from true to
// false. Deleting an absent key counts as success. The two keys reach different children in the
// mount case, and stores with flat keys must answer "not found" for the nested one as well, not
// some other error.
TEST_P(ConformanceTest, MissingKeysAreNotFoundThroughEveryLayer) {
  for (const char* k : {"/MISSING", "/P/MISSING"}) {
    SCOPED_TRACE(k);
    std::string v = "unchanged";
    Error err = ds_->Get(NewKey(k), &v);
    EXPECT_TRUE(IsNotFound(err)) << err.message();
    EXPECT_TRUE(Is(err, ErrNotFound)) << err.message();
    int64_t size = 0;
    err = ds_->GetSize(NewKey(k), &size);
    EXPECT_TRUE(IsNotFound(err)) << err.message();
    EXPECT_EQ(size, -1);
    bool has = true;
    EXPECT_FALSE(ds_->Has(NewKey(k), &has));
    EXPECT_FALSE(has);
    EXPECT_FALSE(ds_->Delete(NewKey(k)));
  }
}

TEST_P(ConformanceTest, PutGetOverwriteDelete) {
  // The length is given because the text holds a zero byte; without it the string would end after
  // "a". All 4 bytes must come back, and GetSize must report 4.
  const std::string binary("a\0b\xff", 4);
  // The empty value checks that a key holding nothing is still present: Get succeeds, the size is
  // 0 and Has says true. The 100000-byte value covers sizes well beyond a short string.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/A", "alpha"}, {"/B", binary}, {"/C", ""}, {"/D", std::string(100000, 'd')}};
  if (traits().nested_keys) cases.push_back({"/P/Q/R", "deep"});
  for (const auto& [k, v] : cases) {
    SCOPED_TRACE(k);
    ASSERT_FALSE(ds_->Put(NewKey(k), v));
    std::string got;
    ASSERT_FALSE(ds_->Get(NewKey(k), &got));
    EXPECT_EQ(got, v);
    int64_t size = -1;
    ASSERT_FALSE(ds_->GetSize(NewKey(k), &size));
    EXPECT_EQ(size, static_cast<int64_t>(v.size()));
    bool has = false;
    ASSERT_FALSE(ds_->Has(NewKey(k), &has));
    EXPECT_TRUE(has);
  }
  // The new value is as long as the old "alpha", five bytes, so only the content can show that the
  // overwrite took effect.
  ASSERT_FALSE(ds_->Put(NewKey("/A"), "again"));
  std::string got;
  ASSERT_FALSE(ds_->Get(NewKey("/A"), &got));
  EXPECT_EQ(got, "again");

  ASSERT_FALSE(ds_->Delete(NewKey("/A")));
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/A"), &got)));
  bool has = true;
  ASSERT_FALSE(ds_->Has(NewKey("/A"), &has));
  EXPECT_FALSE(has);
  // The others are untouched.
  ASSERT_FALSE(ds_->Get(NewKey("/B"), &got));
  EXPECT_EQ(got, binary);
}

TEST_P(ConformanceTest, BatchAppliesItsWritesInOrderAtCommit) {
  PutAll({{"/OLD", "old"}, {"/KEEP", "keep"}});
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  ASSERT_FALSE(b->Put(NewKey("/NEW"), "first"));
  // Two writes to one key in a batch: the later must win, so /NEW ends as "second".
  ASSERT_FALSE(b->Put(NewKey("/NEW"), "second"));
  ASSERT_FALSE(b->Delete(NewKey("/OLD")));
  // Put followed by Delete must leave nothing. A batch that applied its deletes before its puts
  // would leave /GONE holding "x".
  ASSERT_FALSE(b->Put(NewKey("/GONE"), "x"));
  ASSERT_FALSE(b->Delete(NewKey("/GONE")));
  // Nothing is applied before Commit.
  bool has = false;
  ASSERT_FALSE(ds_->Has(NewKey("/NEW"), &has));
  EXPECT_FALSE(has);
  ASSERT_FALSE(ds_->Has(NewKey("/OLD"), &has));
  EXPECT_TRUE(has);

  ASSERT_FALSE(b->Commit());
  std::string v;
  ASSERT_FALSE(ds_->Get(NewKey("/NEW"), &v));
  EXPECT_EQ(v, "second");
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/OLD"), &v)));
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/GONE"), &v)));
  // A key the batch never mentions must come through Commit unchanged.
  ASSERT_FALSE(ds_->Get(NewKey("/KEEP"), &v));
  EXPECT_EQ(v, "keep");

  // The batch takes more writes after Commit.
  ASSERT_FALSE(b->Put(NewKey("/LATER"), "later"));
  ASSERT_FALSE(b->Commit());
  ASSERT_FALSE(ds_->Get(NewKey("/LATER"), &v));
  EXPECT_EQ(v, "later");

  // A batch that is dropped uncommitted applies nothing.
  std::unique_ptr<Batch> dropped;
  ASSERT_FALSE(ds_->Batch(&dropped));
  ASSERT_FALSE(dropped->Put(NewKey("/NEVER"), "n"));
  dropped.reset();
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/NEVER"), &v)));
}

TEST_P(ConformanceTest, QueryOrdersFiltersLimitsAndOffsets) {
  // Inserted out of order; values sort the other way round from keys.
  for (int i : {3, 7, 0, 9, 1, 5, 8, 2, 6, 4}) {
    // K0 holds v9, K1 holds v8 and so on to K9 with v0. Keys and values end in a single digit, so
    // comparing them as text gives the same order as comparing the numbers; a tenth index would
    // break that.
    ASSERT_FALSE(ds_->Put(NewKey(Format("/K%d", i)), Format("v%d", 9 - i)));
  }
  auto keys = [](std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int i : ids) out.push_back(Format("/K%d", i));
    return out;
  };
  auto below = [](const char* k) { return std::make_shared<query::FilterKeyCompare>("<", k); };
  auto from = [](const char* k) { return std::make_shared<query::FilterKeyCompare>(">=", k); };
  // Filters come first, then the order, then offset, then limit. With keys from /K2 up, offset 2
  // drops K2 and K3 and limit 2 leaves K4 and K5; an offset applied before the filter would give
  // K2 and K3. The value filter below "v3" passes v0, v1 and v2, held by K9, K8 and K7, which key
  // order lists as 7, 8, 9.
  struct Case {
    const char* name;
    query::Query q;
    std::vector<std::string> want;
  } cases[] = {
      {"ascending", Q().Asc(), keys({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"descending", Q().Desc(), keys({9, 8, 7, 6, 5, 4, 3, 2, 1, 0})},
      {"by value", Q().Order(std::make_shared<query::OrderByValue>()),
       keys({9, 8, 7, 6, 5, 4, 3, 2, 1, 0})},
      {"limit", Q().Asc().Limit(3), keys({0, 1, 2})},
      {"offset and limit", Q().Asc().Offset(2).Limit(3), keys({2, 3, 4})},
      {"descending offset", Q().Desc().Offset(7), keys({2, 1, 0})},
      {"by value offset and limit",
       Q().Order(std::make_shared<query::OrderByValue>()).Offset(1).Limit(2), keys({8, 7})},
      {"offset past the end", Q().Asc().Offset(20), {}},
      {"filter", Q().Asc().Filter(below("/K3")), keys({0, 1, 2})},
      {"filter, offset counts only what passes",
       Q().Asc().Filter(from("/K2")).Offset(2).Limit(2), keys({4, 5})},
      {"two filters", Q().Desc().Filter(from("/K2")).Filter(below("/K5")), keys({4, 3, 2})},
      {"value filter",
       Q().Asc().Filter(std::make_shared<query::FilterValueCompare>("<", "v3")), keys({7, 8, 9})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(c.q), c.want);
  }
  // Without an order only the set is fixed.
  EXPECT_EQ(SortedKeys(Q()), keys({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Which four keys arrive is left to the store, so only their number is checked.
  EXPECT_EQ(Keys(Q().Limit(4)).size(), 4u);

  std::vector<query::Entry> entries;
  ASSERT_FALSE(Run(Q().Asc(), &entries));
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].value, "v9");
  EXPECT_EQ(entries[0].size, 2);
  // Keys only, sizes asked for.
  query::Query keys_only = Q().Asc().KeysOnly();
  // With no value in the entry the caller cannot work out the length, so sizes have to be
  // requested separately. Each value here is two characters long, hence the 2 for every entry
  // below.
  keys_only.returns_sizes = true;
  ASSERT_FALSE(Run(keys_only, &entries));
  ASSERT_EQ(entries.size(), 10u);
  for (const auto& e : entries) {
    EXPECT_TRUE(e.value.empty()) << e.key;
    EXPECT_EQ(e.size, 2) << e.key;
  }
}

TEST_P(ConformanceTest, QueryPrefixesMatchWholeComponents) {
  if (traits().nested_keys) {
    // /P holds a value and is also the parent of other keys, while /PX shares its letters but not
    // its component. A prefix of /P must return neither of them, only what lies below /P.
    PutAll({{"/P", "self"}, {"/P/A", "a"}, {"/P/B", "b"}, {"/P/C/D", "d"}, {"/PX", "x"},
            {"/Q/A", "q"}});
    // In byte order, which here is also key order: "/" sorts before "X", so everything under /P
    // comes before /PX.
    const std::vector<std::string> all = {"/P", "/P/A", "/P/B", "/P/C/D", "/PX", "/Q/A"};
    EXPECT_EQ(SortedKeys(Q().Prefix("/P")), (std::vector<std::string>{"/P/A", "/P/B", "/P/C/D"}));
    EXPECT_EQ(SortedKeys(Q().Prefix("/P/")), (std::vector<std::string>{"/P/A", "/P/B", "/P/C/D"}));
    EXPECT_EQ(Keys(Q().Prefix("/P").Desc()), (std::vector<std::string>{"/P/C/D", "/P/B", "/P/A"}));
    EXPECT_EQ(Keys(Q().Prefix("/P/C")), std::vector<std::string>{"/P/C/D"});
    // Below /P the ascending order is /P/A, /P/B, /P/C/D, so skipping one and taking one gives
    // /P/B. If /P itself counted as a match, the answer would be /P/A.
    EXPECT_EQ(Keys(Q().Prefix("/P").Asc().Offset(1).Limit(1)), std::vector<std::string>{"/P/B"});
    EXPECT_EQ(Keys(Q().Prefix("/NONE")), std::vector<std::string>{});
    EXPECT_EQ(SortedKeys(Q().Prefix("/")), all);
    EXPECT_EQ(SortedKeys(Q().Prefix("")), all);
    // In the mount case the keys below /P and the remaining ones come from different stores, so
    // this also checks that the two listings are merged into one order.
    EXPECT_EQ(Keys(Q().Prefix("/").Asc()), all);
  } else {
    // Keys at the root only: a prefix names a component no key has below it.
    PutAll({{"/P", "self"}, {"/PX", "x"}, {"/Q", "q"}});
    EXPECT_EQ(Keys(Q().Prefix("/P")), std::vector<std::string>{});
    EXPECT_EQ(Keys(Q().Prefix("/").Asc()), (std::vector<std::string>{"/P", "/PX", "/Q"}));
    EXPECT_EQ(SortedKeys(Q().Prefix("")), (std::vector<std::string>{"/P", "/PX", "/Q"}));
  }
}

TEST_P(ConformanceTest, SyncSucceedsAndWhatItCoversOutlivesReopening) {
  PutAll({{"/A", "a"}, {"/B", "b"}, {"/C", "c"}});
  ASSERT_FALSE(ds_->Delete(NewKey("/B")));
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  ASSERT_FALSE(b->Put(NewKey("/D"), "d"));
  ASSERT_FALSE(b->Delete(NewKey("/C")));
  ASSERT_FALSE(b->Commit());
  if (traits().nested_keys) {
    ASSERT_FALSE(ds_->Put(NewKey("/P/E"), "e"));
  }
  ASSERT_FALSE(ds_->Sync(NewKey("/")));
  ASSERT_FALSE(ds_->Sync(NewKey("/A")));
  if (traits().nested_keys) {
    ASSERT_FALSE(ds_->Sync(NewKey("/P")));
  }
  if (!traits().persistent) return;

  if (traits().through_fs) {
    // The power goes now: only what the syncs made durable is left. (A
    // plain reopen would not tell: closing flushes.)
    disk_.CrashImage((dir_ / "store").string(), (dir_ / "crashed").string());
    ASSERT_FALSE(ds_->Close());
    ds_.reset();
    Open("crashed");
  } else {
    Reopen();
  }
  std::string v;
  ASSERT_FALSE(ds_->Get(NewKey("/A"), &v));
  EXPECT_EQ(v, "a");
  ASSERT_FALSE(ds_->Get(NewKey("/D"), &v));
  EXPECT_EQ(v, "d");
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/B"), &v)));
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/C"), &v)));
  if (traits().nested_keys) {
    ASSERT_FALSE(ds_->Get(NewKey("/P/E"), &v));
    EXPECT_EQ(v, "e");
  }
}

// Three keys mark three moments: /A is written before Close, /B waits in a batch that is
// uncommitted at Close, and /C is tried afterwards. An Error converts to true when it holds a
// failure, so EXPECT_TRUE around a call below means the call must fail.
TEST_P(ConformanceTest, UseAfterClose) {
  ASSERT_FALSE(ds_->Put(NewKey("/A"), "a"));
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  ASSERT_FALSE(b->Put(NewKey("/B"), "b"));
  ASSERT_FALSE(ds_->Close());

  std::string v;
  bool has = false;
  int64_t size = 0;
  std::vector<query::Entry> entries;
  switch (traits().after_close) {
    case AfterClose::kEverything:
      EXPECT_FALSE(ds_->Put(NewKey("/C"), "c"));
      EXPECT_FALSE(ds_->Get(NewKey("/A"), &v));
      EXPECT_FALSE(b->Commit());
      break;
    case AfterClose::kReads:
      EXPECT_TRUE(ds_->Put(NewKey("/C"), "c"));
      EXPECT_TRUE(ds_->Delete(NewKey("/A")));
      EXPECT_TRUE(b->Commit());
      // The read comes after the refused Delete on purpose: getting "a" shows that the delete
      // returned an error and also changed nothing.
      EXPECT_FALSE(ds_->Get(NewKey("/A"), &v));
      EXPECT_EQ(v, "a");
      break;
    case AfterClose::kNothing: {
      EXPECT_TRUE(ds_->Put(NewKey("/C"), "c"));
      EXPECT_TRUE(ds_->Delete(NewKey("/A")));
      EXPECT_TRUE(b->Commit());
      EXPECT_TRUE(ds_->Get(NewKey("/A"), &v));
      EXPECT_TRUE(ds_->Has(NewKey("/A"), &has));
      EXPECT_TRUE(ds_->GetSize(NewKey("/A"), &size));
      EXPECT_TRUE(ds_->Sync(NewKey("/")));
      // A query fails when asked or ends with the error: never an empty
      // listing that looks complete.
      EXPECT_TRUE(Run(Q(), &entries));
      break;
    }
  }
  // A second Close may report that the store is closed; it must not crash.
  Error again = ds_->Close();
  (void)again;
  if (!traits().persistent) return;
  // The writes before Close are there; those after it are not.
  ds_.reset();
  // Open() is called directly because Reopen() asserts that Close succeeds, and a store that is
  // already closed may answer with an error.
  Open();
  ASSERT_FALSE(ds_->Get(NewKey("/A"), &v));
  EXPECT_EQ(v, "a");
  // Commit was refused after Close, so nothing of the batch may have reached the disk.
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/B"), &v)));
  EXPECT_TRUE(IsNotFound(ds_->Get(NewKey("/C"), &v)));
}

// Writers on keys of their own, readers and queries over all of them, at
// once; afterwards each key holds what its writer wrote last.
TEST_P(ConformanceTest, ConcurrentCallers) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  // The threads count failures and leave the assertion to the main thread, because a fatal
  // assertion inside a thread would only leave its lambda.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value: the loop changes it while earlier threads are still running, and
    // they would otherwise write to each other's keys.
    threads.emplace_back([&, t] {
      auto fail = [&](const Error& err) {
        if (err) failures++;
      };
      for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kKeys; i++) {
          const Key k = NewKey(Format("/T%dK%d", t, i));
          fail(ds_->Put(k, Format("%d-%d", round, i)));
          std::string v;
          fail(ds_->Get(k, &v));
          if (v != Format("%d-%d", round, i)) failures++;
          // Indexes 0, 5, 10, 15 and 20 are deleted here and written back by the batch below. By
          // the end of each round all 25 keys of the thread exist again.
          if (i % 5 == 0) fail(ds_->Delete(k));
        }
        std::unique_ptr<Batch> b;
        fail(ds_->Batch(&b));
        for (int i = 0; i < kKeys; i += 5) fail(b->Put(NewKey(Format("/T%dK%d", t, i)), "batch"));
        fail(b->Commit());
        std::vector<query::Entry> entries;
        // Other threads are writing meanwhile, so only success can be asserted, not what the
        // listing contains.
        fail(Run(Q().KeysOnly(), &entries));
        fail(ds_->Sync(NewKey("/")));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<query::Entry> entries;
  ASSERT_FALSE(Run(Q(), &entries));
  // 8 threads with 25 keys each give 200 entries; a lost batch write or a delete applied late
  // would lower the count.
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kKeys));
  for (const auto& e : entries) {
    // The index is the number after the K. /T3K20 gives 20, a multiple of 5, so it must hold
    // "batch"; /T3K7 gives 7 and must hold "2-7", written in the last of rounds 0 to 2.
    const bool batched = std::stoi(e.key.substr(e.key.find('K') + 1)) % 5 == 0;
    EXPECT_EQ(e.value, batched ? "batch" : Format("2-%s", e.key.substr(e.key.find('K') + 1)))
        << e.key;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ConformanceTest, ::testing::ValuesIn(Stores()),
                         [](const ::testing::TestParamInfo<StoreCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace nolt
