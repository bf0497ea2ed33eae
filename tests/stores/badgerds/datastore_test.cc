/*
 * Runs the badgerds store against real directories: reads and writes, queries, expiry,
 * transactions, batches, garbage collection, damaged logs and closing. The fixture gives each test
 * its own directory and holds one open store in ds_; a test reopens it by resetting ds_ and
 * calling Open on the same path, so the data carries over. An Error converts to true when it holds
 * a failure, so ASSERT_FALSE around a call means that the call has to succeed. Expiry is tested
 * with a clock set by hand, closing with live queries and threads.
 */
#include "stores/badgerds/datastore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/query/query.h"
#include "stores/badgerds/batch.h"
#include "stores/badgerds/engine.h"
#include "stores/badgerds/engine_txn.h"
#include "stores/badgerds/txn.h"
#include "stores/query_builder.h"
#include "testutil/files.h"

namespace nolt::badgerds {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class BadgerDSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("badgerds_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a directory with the same process id and test name behind, so old
    // files are removed before the new directory is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The store goes first, so that it has let go of its files before they are deleted.
    ds_.reset();
    fs::remove_all(dir_);
  }
  std::string Path() const { return (dir_ / "store").string(); }
  void Open(Options o = Defaults()) { ASSERT_FALSE(NewDatastore(Path(), &o, &ds_)); }
  // The store's defaults without a collector task.
  static Options Defaults() {
    Options o = DefaultOptions();
    o.gc_interval = std::chrono::nanoseconds::zero();
    return o;
  }

  fs::path dir_;
  std::shared_ptr<Datastore> ds_;
};

// Reads the stream to its end and closes it. Results that carry an error are kept in the list and
// not reported here, so that the caller sees them in their place.
std::vector<query::Result> All(Datastore& ds, const query::Query& q) {
  query::ResultsPtr r;
  EXPECT_FALSE(ds.Query(q, &r));
  std::vector<query::Result> out;
  query::Result res;
  while (r->NextSync(&res)) out.push_back(res);
  EXPECT_FALSE(r->Close());
  return out;
}

std::vector<std::string> Keys(const std::vector<query::Result>& results) {
  std::vector<std::string> keys;
  // An error is turned into a text that no key can equal, as keys begin with "/", so a comparison
  // with the expected keys fails and prints the message.
  for (const auto& r : results) keys.push_back(r.error ? "error: " + r.error.message() : r.key);
  return keys;
}

TEST_F(BadgerDSTest, BasicOperationsAndMissingKeys) {
  Open();
  std::string v;
  // A missing key is an error for Get and GetSize, the latter also setting the size to -1, but not
  // for Has, which answers false, nor for Delete, which succeeds.
  EXPECT_EQ(ds_->Get(NewKey("/nope"), &v), ErrNotFound);
  int64_t size = 0;
  EXPECT_EQ(ds_->GetSize(NewKey("/nope"), &size), ErrNotFound);
  EXPECT_EQ(size, -1);
  bool has = true;
  EXPECT_FALSE(ds_->Has(NewKey("/nope"), &has));
  EXPECT_FALSE(has);
  EXPECT_FALSE(ds_->Delete(NewKey("/nope")));

  // Small values stay in the tree, large ones go to the value log.
  for (const std::string& value : {std::string("small"), std::string(70000, 'L')}) {
    ASSERT_FALSE(ds_->Put(NewKey("/blocks/X"), value));
    ASSERT_FALSE(ds_->Get(NewKey("/blocks/X"), &v));
    EXPECT_EQ(v, value);
    ASSERT_FALSE(ds_->GetSize(NewKey("/blocks/X"), &size));
    EXPECT_EQ(size, static_cast<int64_t>(value.size()));
    ASSERT_FALSE(ds_->Has(NewKey("/blocks/X"), &has));
    EXPECT_TRUE(has);
  }
  ASSERT_FALSE(ds_->Delete(NewKey("/blocks/X")));
  EXPECT_EQ(ds_->Get(NewKey("/blocks/X"), &v), ErrNotFound);
  ASSERT_FALSE(ds_->Put(NewKey("/k"), std::string(100000, 'x')));
  uint64_t du = 0;
  ASSERT_FALSE(ds_->Sync(NewKey("/")));
  ASSERT_FALSE(ds_->DiskUsage(&du));
  // Drops the store before Open uses its directory again; two stores would otherwise be open on it
  // for a while.
  ds_.reset();

  // Data survives reopening, with and without synced writes.
  Options o = Defaults();
  o.engine.sync_writes = false;
  Open(o);
  ASSERT_FALSE(ds_->Get(NewKey("/k"), &v));
  EXPECT_EQ(v.size(), 100000u);
  ASSERT_FALSE(ds_->DiskUsage(&du));
  EXPECT_GT(du, 100000u);
  ASSERT_FALSE(ds_->Put(NewKey("/k2"), "v"));
  ASSERT_FALSE(ds_->Sync(NewKey("/")));
}

// A log whose tail is damaged (as after a crash while writing) is cut at
// the damage with Truncate, and refused without it.
TEST_F(BadgerDSTest, TruncateChoosesWhatADamagedLogTailDoes) {
  Open();
  ASSERT_FALSE(ds_->Put(NewKey("/kept"), "v"));
  // A copy of the open store, as a crash would leave it: the write is in
  // the log only.
  for (const char* name : {"refused", "cut"}) {
    // Done while ds_ is still open: a clean close could change what the log holds, and the copies
    // would then not look like a crash.
    fs::copy(Path(), dir_ / name, fs::copy_options::recursive);
    for (const auto& e : fs::directory_iterator(dir_ / name)) {
      if (e.path().extension() == ".log") {
        std::ofstream(e.path(), std::ios::binary | std::ios::app) << std::string(100, '\xab');
      }
    }
  }
  ds_.reset();
  Options o = Defaults();
  o.engine.truncate = false;
  std::shared_ptr<Datastore> ds;
  Error err = NewDatastore((dir_ / "refused").string(), &o, &ds);
  EXPECT_TRUE(err.message().starts_with("Corruption")) << err.message();
  o.engine.truncate = true;
  // Only the damaged tail is lost: the write of "/kept" stands before the appended bytes in the
  // log and has to be readable after the cut.
  ASSERT_FALSE(NewDatastore((dir_ / "cut").string(), &o, &ds));
  std::string v;
  ASSERT_FALSE(ds->Get(NewKey("/kept"), &v));
  EXPECT_EQ(v, "v");
}

TEST_F(BadgerDSTest, Queries) {
  Open();
  // "/pins", "/pinsX" and "/pins0" begin with the same text as the prefix but are not below it, so
  // a query for "/pins" must leave them out. Keys sort by byte value: '/' is 0x2f and '0' is 0x30,
  // which puts "/pins/e" before "/pins0" in the "all" case.
  const std::map<std::string, std::string> data = {
      {"/pins", "p"}, {"/pins/a", "3"}, {"/pins/b", "1"}, {"/pins/c", "4"}, {"/pins/d", "2"},
      {"/pins/e", "5"}, {"/pinsX", "x"}, {"/pins0", "0"}, {"/z", "z"}};
  for (const auto& [k, v] : data) ASSERT_FALSE(ds_->Put(NewKey(k), v));
  auto value_gt = [](const char* v) {
    return std::make_shared<query::FilterValueCompare>(query::op::GreaterThan, v);
  };
  // The values rank the keys b, d, a, c, e. Offset 1 and limit 3 must therefore give d, a, c;
  // cutting before sorting would take b, c, d from the key order instead.
  auto by_value = std::make_shared<query::OrderByValue>();
  struct Case {
    std::string name;
    query::Query q;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"prefix", Q().Prefix("/pins"), {"/pins/a", "/pins/b", "/pins/c", "/pins/d", "/pins/e"}},
      {"prefix ascending", Q().Prefix("/pins/").Asc(),
       {"/pins/a", "/pins/b", "/pins/c", "/pins/d", "/pins/e"}},
      {"prefix descending", Q().Prefix("/pins").Desc(),
       {"/pins/e", "/pins/d", "/pins/c", "/pins/b", "/pins/a"}},
      {"all", Q(),
       {"/pins", "/pins/a", "/pins/b", "/pins/c", "/pins/d", "/pins/e", "/pins0", "/pinsX", "/z"}},
      {"offset and limit", Q().Prefix("/pins").Offset(1).Limit(2), {"/pins/b", "/pins/c"}},
      {"descending limit", Q().Prefix("/pins").Desc().Limit(2), {"/pins/e", "/pins/d"}},
      {"by value", Q().Prefix("/pins").Order(by_value),
       {"/pins/b", "/pins/d", "/pins/a", "/pins/c", "/pins/e"}},
      {"by value, offset and limit after ordering",
       Q().Prefix("/pins").Order(by_value).Offset(1).Limit(3), {"/pins/d", "/pins/a", "/pins/c"}},
      {"by value descending with filter",
       Q().Prefix("/pins").Order(std::make_shared<query::OrderByValueDescending>()).Filter(value_gt("2")),
       {"/pins/e", "/pins/c", "/pins/a"}},
      // Values above "1": a, c, d, e; the first two of them are skipped.
      {"filter with offset", Q().Prefix("/pins").Filter(value_gt("1")).Offset(2), {"/pins/d", "/pins/e"}},
      {"filter with offset and limit", Q().Prefix("/pins").Filter(value_gt("1")).Offset(1).Limit(2),
       {"/pins/c", "/pins/d"}},
      {"keys-only filter on key", Q().KeysOnly().Filter(std::make_shared<query::FilterKeyCompare>(
                                      query::op::GreaterThanOrEqual, "/pins0")),
       {"/pins0", "/pinsX", "/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(All(*ds_, c.q)), c.want);
  }

  auto results = All(*ds_, Q().Prefix("/pins").KeysOnly().Limit(1));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value, "");
  // A keys-only result still reports the size of the value, 1 for the "3" under "/pins/a".
  EXPECT_EQ(results[0].size, 1);
  results = All(*ds_, Q().Prefix("/pins").Limit(1));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value, "3");
  EXPECT_EQ(results[0].size, 1);
  // The stream answers the caller's query, also when the generic layer orders.
  query::ResultsPtr r;
  ASSERT_FALSE(ds_->Query(Q().Prefix("/pins").Order(by_value).Limit(2), &r));
  EXPECT_EQ(r->Query().prefix, "/pins");
  // Sorting needs all five entries, since the first two in key order, a and b, are not the two
  // with the smallest values, b and d. Whatever limit is used inside, the caller has to see its
  // own.
  EXPECT_EQ(r->Query().limit, 2);
  EXPECT_FALSE(r->Close());
}

TEST_F(BadgerDSTest, TimeToLive) {
  // A clock moved by hand: expiry is judged against it alone.
  auto clock = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(
      std::chrono::system_clock::now());
  Options o = Defaults();
  // The lambda shares ownership of the clock, so it stays valid for as long as a store holds these
  // options. The time is atomic because the engine may ask for it from its own threads.
  o.engine.clock = [clock] { return clock->load(); };
  Open(o);
  const auto now = clock->load();
  ASSERT_FALSE(ds_->PutWithTTL(NewKey("/t/short"), "s", seconds(1)));
  ASSERT_FALSE(ds_->PutWithTTL(NewKey("/t/long"), "l", std::chrono::hours(1)));
  ASSERT_FALSE(ds_->Put(NewKey("/t/plain"), "p"));
  std::chrono::system_clock::time_point exp;
  ASSERT_FALSE(ds_->GetExpiration(NewKey("/t/long"), &exp));
  EXPECT_NEAR(std::chrono::duration<double>(exp - now).count(), 3600, 2);
  ASSERT_FALSE(ds_->GetExpiration(NewKey("/t/plain"), &exp));
  // A key without a time-to-live succeeds with the zero time point, which must not be taken for an
  // expiry in 1970.
  EXPECT_EQ(exp, std::chrono::system_clock::time_point());
  EXPECT_EQ(ds_->GetExpiration(NewKey("/t/none"), &exp), ErrNotFound);
  EXPECT_TRUE(Is(ds_->SetTTL(NewKey("/t/none"), seconds(5)), ErrKeyNotFound));

  auto results = All(*ds_, Q().Prefix("/t").Expirations());
  ASSERT_EQ(Keys(results), (std::vector<std::string>{"/t/long", "/t/plain", "/t/short"}));
  EXPECT_NEAR(std::chrono::duration<double>(results[0].expiration - now).count(), 3600, 2);
  EXPECT_EQ(results[1].expiration, std::chrono::system_clock::time_point());
  // A plain write clears an earlier time-to-live; SetTTL gives one.
  ASSERT_FALSE(ds_->PutWithTTL(NewKey("/t/renewed"), "r", seconds(1)));
  ASSERT_FALSE(ds_->Put(NewKey("/t/renewed"), "r2"));
  ASSERT_FALSE(ds_->SetTTL(NewKey("/t/plain"), seconds(1)));

  *clock = now + std::chrono::milliseconds(2100);
  // The clock now stands 2.1 seconds on. "/t/short" and "/t/plain" had one second to live and are
  // past it even if the expiry was rounded up to a whole second. "/t/long" has almost an hour
  // left, and "/t/renewed" lost its limit with the plain Put, so two keys remain.
  for (const char* k : {"/t/short", "/t/plain"}) {
    SCOPED_TRACE(k);
    std::string v;
    EXPECT_EQ(ds_->Get(NewKey(k), &v), ErrNotFound);
    bool has = true;
    EXPECT_FALSE(ds_->Has(NewKey(k), &has));
    EXPECT_FALSE(has);
    int64_t size;
    EXPECT_EQ(ds_->GetSize(NewKey(k), &size), ErrNotFound);
    EXPECT_EQ(ds_->GetExpiration(NewKey(k), &exp), ErrNotFound);
  }
  for (const query::Query& q : {Q().Prefix("/t").q, Q().Prefix("/t").Desc().q, Q().Prefix("/t").KeysOnly().q}) {
    EXPECT_EQ(Keys(All(*ds_, q)).size(), 2u);
  }
  EXPECT_EQ(Keys(All(*ds_, Q().Prefix("/t"))), (std::vector<std::string>{"/t/long", "/t/renewed"}));
  ds_.reset();
  // Reopens with the same options and so with the same advanced clock. Under the real clock
  // "/t/short" might not have expired yet, and the check below would depend on how fast the test
  // runs.
  Open(o);
  std::string v;
  EXPECT_EQ(ds_->Get(NewKey("/t/short"), &v), ErrNotFound);
  EXPECT_FALSE(ds_->Get(NewKey("/t/long"), &v));
}

TEST_F(BadgerDSTest, Transactions) {
  Open();
  ASSERT_FALSE(ds_->Put(NewKey("/a"), "a0"));
  std::unique_ptr<Txn> ro;
  ASSERT_FALSE(ds_->NewTransaction(true, &ro));
  EXPECT_TRUE(Is(ro->Put(NewKey("/b"), "x"), ErrReadOnlyTxn));
  EXPECT_TRUE(Is(ro->Delete(NewKey("/a")), ErrReadOnlyTxn));

  std::unique_ptr<Txn> rw;
  ASSERT_FALSE(ds_->NewTransaction(false, &rw));
  ASSERT_FALSE(rw->Put(NewKey("/b"), "b1"));
  ASSERT_FALSE(rw->Delete(NewKey("/a")));
  // PutWithTTL is called through the concrete transaction type. The pointer does not own the
  // transaction and goes stale once rw is reassigned below.
  auto* t = static_cast<DatastoreTxn*>(rw.get());
  ASSERT_FALSE(t->PutWithTTL(NewKey("/c"), "c1", std::chrono::hours(1)));
  std::string v;
  ASSERT_FALSE(rw->Get(NewKey("/b"), &v));
  EXPECT_EQ(v, "b1");
  EXPECT_EQ(rw->Get(NewKey("/a"), &v), ErrNotFound);
  query::ResultsPtr r;
  ASSERT_FALSE(rw->Query(Q(), &r));
  std::vector<query::Entry> entries;
  ASSERT_FALSE(r->Rest(&entries));
  EXPECT_FALSE(r->Close());
  // The query merges the pending writes into the snapshot: "/a" is hidden by its delete, "/b" and
  // "/c" are added, which leaves two entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "/b");
  // Neither the store nor the earlier snapshot sees the pending writes.
  ASSERT_FALSE(ro->Get(NewKey("/a"), &v));
  EXPECT_EQ(ds_->Get(NewKey("/b"), &v), ErrNotFound);
  ASSERT_FALSE(rw->Commit());
  ASSERT_FALSE(ds_->Get(NewKey("/b"), &v));
  EXPECT_EQ(ds_->Get(NewKey("/a"), &v), ErrNotFound);
  std::chrono::system_clock::time_point exp;
  ASSERT_FALSE(ds_->GetExpiration(NewKey("/c"), &exp));
  EXPECT_GT(exp, std::chrono::system_clock::now());
  ASSERT_FALSE(ro->Get(NewKey("/a"), &v));  // still the old snapshot
  ro->Discard();

  // A write to a key that another commit changed after the transaction
  // began fails instead of overwriting it.
  ASSERT_FALSE(ds_->NewTransaction(false, &rw));
  ASSERT_FALSE(ds_->Put(NewKey("/b"), "outside"));
  // The conflict is reported by Put itself, before any Commit, because the outside write to "/b"
  // landed after rw began.
  EXPECT_TRUE(rw->Put(NewKey("/b"), "inside"));
  rw->Discard();
  ASSERT_FALSE(ds_->NewTransaction(false, &rw));
  ASSERT_FALSE(rw->Put(NewKey("/d"), "d"));
  rw->Discard();
  EXPECT_EQ(ds_->Get(NewKey("/d"), &v), ErrNotFound);
}

TEST_F(BadgerDSTest, Batches) {
  Open();
  ASSERT_FALSE(ds_->Put(NewKey("/gone"), "x"));
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  ASSERT_FALSE(b->Put(NewKey("/a"), "1"));
  ASSERT_FALSE(b->Put(NewKey("/big"), std::string(70000, 'b')));
  ASSERT_FALSE(b->Delete(NewKey("/gone")));
  std::string v;
  EXPECT_EQ(ds_->Get(NewKey("/a"), &v), ErrNotFound);
  ASSERT_FALSE(b->Commit());
  ASSERT_FALSE(ds_->Get(NewKey("/a"), &v));
  ASSERT_FALSE(ds_->Get(NewKey("/big"), &v));
  EXPECT_EQ(ds_->Get(NewKey("/gone"), &v), ErrNotFound);

  ASSERT_FALSE(ds_->Batch(&b));
  ASSERT_FALSE(b->Put(NewKey("/cancelled"), "1"));
  ASSERT_FALSE(static_cast<DatastoreBatch*>(b.get())->Cancel());
  // Commit on a cancelled batch succeeds but has nothing left to write.
  ASSERT_FALSE(b->Commit());
  EXPECT_EQ(ds_->Get(NewKey("/cancelled"), &v), ErrNotFound);

  // Dropped without Commit or Cancel: nothing written, one error line.
  ASSERT_FALSE(ds_->Batch(&b));
  ASSERT_FALSE(b->Put(NewKey("/dropped"), "1"));
  ::testing::internal::CaptureStderr();
  // Destroying the batch prints the line, so the capture has to start before this and end after
  // it.
  b.reset();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("batch not committed or canceled"), std::string::npos) << logged;
  EXPECT_EQ(ds_->Get(NewKey("/dropped"), &v), ErrNotFound);
}

TEST_F(BadgerDSTest, EverythingAfterCloseIsClosed) {
  Open();
  ASSERT_FALSE(ds_->Put(NewKey("/a"), "1"));
  std::unique_ptr<Txn> t;
  ASSERT_FALSE(ds_->NewTransaction(false, &t));
  ASSERT_FALSE(t->Put(NewKey("/b"), "2"));
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  // t and b stay alive across Close with work pending; Close has to succeed all the same, and
  // later calls on them must answer ErrClosed.
  ASSERT_FALSE(ds_->Close());

  std::string v;
  bool has;
  int64_t size;
  uint64_t du;
  query::ResultsPtr r;
  std::unique_ptr<Batch> b2;
  std::unique_ptr<Txn> t2;
  // A braced list is evaluated from left to right, so the last entry is a second Close on the
  // closed store, made after the other calls.
  const std::vector<std::pair<std::string, Error>> got = {
      {"Put", ds_->Put(NewKey("/a"), "x")},
      {"Delete", ds_->Delete(NewKey("/a"))},
      {"Get", ds_->Get(NewKey("/a"), &v)},
      {"Has", ds_->Has(NewKey("/a"), &has)},
      {"GetSize", ds_->GetSize(NewKey("/a"), &size)},
      {"Query", ds_->Query(Q(), &r)},
      {"Batch", ds_->Batch(&b2)},
      {"Sync", ds_->Sync(NewKey("/"))},
      {"DiskUsage", ds_->DiskUsage(&du)},
      {"NewTransaction", ds_->NewTransaction(true, &t2)},
      {"PutWithTTL", ds_->PutWithTTL(NewKey("/a"), "x", seconds(1))},
      {"CollectGarbage", ds_->CollectGarbage()},
      {"batch Put", b->Put(NewKey("/c"), "3")},
      {"batch Commit", b->Commit()},
      {"txn Get", t->Get(NewKey("/b"), &v)},
      {"txn Commit", t->Commit()},
      {"Close", ds_->Close()},
  };
  for (const auto& [name, err] : got) {
    EXPECT_EQ(err, ErrClosed) << name << ": " << err.message();
  }
  EXPECT_EQ(ErrClosed.message(), "datastore closed");
  // size and du had no value before, so the failing calls themselves have to set -1 and 0.
  EXPECT_EQ(size, -1);
  EXPECT_EQ(du, 0u);
  t->Discard();
  (void)static_cast<DatastoreBatch*>(b.get())->Cancel();  // closed store: only releasing matters here
}

TEST_F(BadgerDSTest, CloseEndsARunningQueryWithOneClosedResult) {
  Open();
  // More entries than a keys-only stream buffers.
  const int n = 1000;
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  for (int i = 0; i < n; i++) ASSERT_FALSE(b->Put(NewKey("/q/" + std::to_string(i)), "v"));
  ASSERT_FALSE(b->Commit());
  // Each round closes the store under a live query and reopens it at the end; the 1000 entries
  // written once above are still there for the second round.
  for (bool keys_only : {false, true}) {
    SCOPED_TRACE(keys_only ? "keys only" : "values");
    query::ResultsPtr r;
    Q q = Q().Prefix("/q");
    if (keys_only) q.KeysOnly();
    ASSERT_FALSE(ds_->Query(q, &r));
    query::Result first;
    ASSERT_TRUE(r->NextSync(&first));
    ASSERT_FALSE(first.error);
    // The worker is blocked on the full queue; closing must not wait for
    // the consumer.
    ASSERT_FALSE(ds_->Close());
    // Starts at one for the entry already taken into first.
    int entries = 1, errors = 0;
    query::Result res;
    while (r->NextSync(&res)) {
      if (res.error) {
        EXPECT_EQ(res.error, ErrClosed);
        errors++;
      } else {
        EXPECT_EQ(errors, 0) << "entry after the closed result";
        entries++;
      }
    }
    EXPECT_EQ(errors, 1);
    // Close cuts the stream short: entries that were already queued may still come out, but not
    // all 1000.
    EXPECT_LT(entries, n);
    EXPECT_FALSE(r->Close());
    ds_.reset();
    Open();
  }
}

TEST_F(BadgerDSTest, ForeignEngineDirectoryIsRefusedAndLeftAlone) {
  const fs::path dir = Path();
  fs::create_directories(dir / "sub");
  // The MANIFEST text is given with its length, 2 leading bytes plus 26 characters, as a zero byte
  // comes first and would end a plain C string at once.
  const std::map<std::string, std::string> files = {
      {"MANIFEST", std::string("\x00\x01manifest of another engine", 28)},
      {"000001.vlog", std::string(4096, 'v')},
      {"000002.sst", "table"},
      {"KEYREGISTRY", "keys"},
      {"LOCK", ""},
      {"sub/x", "nested"}};
  for (const auto& [name, content] : files) std::ofstream(dir / name, std::ios::binary) << content;
  // Maps each path to its content, with directories as empty text, so that added, removed and
  // changed files all make the maps differ.
  auto snapshot = [&] {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      seen[fs::relative(e.path(), dir).string()] =
          e.is_regular_file() ? testutil::ReadFileOrEmpty(e.path()) : "";
    }
    return seen;
  };
  const auto before = snapshot();
  // The directory's own time changes when an entry is created or removed in it, so it can also
  // give away a file that was made and deleted again, which the snapshots cannot show.
  const auto mtime = fs::last_write_time(dir);
  Options o = Defaults();
  Error err = NewDatastore(Path(), &o, &ds_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("unsupported on-disk version")) << err.message();
  EXPECT_NE(err.message().find("badgerds-upgrade"), std::string::npos) << err.message();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(fs::last_write_time(dir), mtime);
  EXPECT_EQ(ds_, nullptr);

  // An empty directory, or a missing one, gets a fresh store.
  for (const fs::path& p : {dir_ / "empty", dir_ / "missing" / "deeper"}) {
    // Only "empty" is made here; for "missing/deeper" the store has to create both levels.
    if (p.filename() == "empty") fs::create_directories(p);
    std::shared_ptr<Datastore> ds;
    ASSERT_FALSE(NewDatastore(p.string(), &o, &ds)) << p;
    ASSERT_FALSE(ds->Put(NewKey("/k"), "v"));
    ASSERT_FALSE(ds->Close());
  }
}

TEST_F(BadgerDSTest, GarbageCollection) {
  Options o = Defaults();
  o.engine.value_log_file_size = 1 << 20;
  o.engine.value_threshold = 1000;
  Open(o);
  // Nothing was written, so there is nothing to rewrite: CollectOnce says so with ErrNoRewrite,
  // and CollectGarbage treats the same outcome as success.
  EXPECT_TRUE(Is(ds_->CollectOnce(), ErrNoRewrite));
  EXPECT_FALSE(ds_->CollectGarbage());
  o.gc_discard_ratio = 1.5;  // refused by the engine: an error, not "nothing to do"
  ds_.reset();
  // Opening accepts the ratio; the refusal comes only when a collection uses it.
  Open(o);
  Error err = ds_->CollectGarbage();
  EXPECT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrNoRewrite));
}

// The collector, writers, readers, queries and transactions all run while
// the store closes; each call either completes or answers ErrClosed.
TEST_F(BadgerDSTest, CollectorQueriesAndWritersRaceClose) {
  Options o = Defaults();
  o.gc_interval = std::chrono::milliseconds(1);
  o.gc_sleep = std::chrono::milliseconds(1);
  // The 1000-byte values lie above this threshold and go to the value log, where 64 << 10 = 65536
  // bytes hold some 65 of them, so the writers soon fill several files for the collector to look
  // at.
  o.engine.value_threshold = 100;
  o.engine.value_log_file_size = 64 << 10;
  o.engine.sync_writes = false;
  Open(o);
  std::atomic<int> done{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  const std::string big(1000, 'b');
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0;; i++, calls++) {
        // All threads share 40 keys from different starting points, so they collide often. Thread
        // 3 begins at 39 and wraps to 0 on its next call.
        const Key k = NewKey("/k/" + std::to_string((t * 13 + i) % 40));
        Error err;
        std::string v;
        // Thread 2 starts with Get, then Delete; six rounds take a thread through all six kinds.
        switch ((t + i) % 6) {
          case 0: err = ds_->Put(k, big); break;
          case 1: err = ds_->PutWithTTL(k, big, std::chrono::hours(1)); break;
          case 2:
            err = ds_->Get(k, &v);
            // Other threads delete keys, so a missing one is no failure.
            if (err == ErrNotFound) err = Error();
            break;
          case 3: err = ds_->Delete(k); break;
          case 4: {
            query::ResultsPtr r;
            err = ds_->Query(Q().Prefix("/k").Order(std::make_shared<query::OrderByValue>()), &r);
            if (!err) {
              query::Result res;
              // A store closed during the query can show up as an error result in the stream and
              // not as an error from Query, so the stream is read to its end. Close is called in
              // either case, but its error counts only if none came before.
              while (r->NextSync(&res)) {
                if (res.error) err = res.error;
              }
              if (Error close_err = r->Close(); !err) err = close_err;
            }
            break;
          }
          case 5: {
            std::unique_ptr<Txn> txn;
            err = ds_->NewTransaction(false, &txn);
            if (!err) {
              err = txn->Put(k, "t");
              if (!err) err = txn->Commit();
              if (err && err != ErrClosed) err = Error();  // conflicts are expected
            }
            break;
          }
        }
        if (err) {
          // ASSERT_EQ leaves only this thread's lambda. With an unexpected error done is not
          // raised, so the count at the end fails as well.
          ASSERT_EQ(err, ErrClosed) << err.message();
          done++;
          return;
        }
      }
    });
  }
  // Close once every kind of call has run many times over.
  while (calls.load() < 600) std::this_thread::yield();
  // Has to come before the joins, because ErrClosed is what ends the threads.
  ASSERT_FALSE(ds_->Close());
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace nolt::badgerds
