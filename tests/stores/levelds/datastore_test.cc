/*
 * Drives the LevelDB store through its public calls and compares the answers with literal
 * expectations, from single keys and queries to batches, transactions and shutdown. The fixture
 * gives each test a directory of its own and one store handle, which Open fills and the tests drop
 * before they open the same path again. Small helpers drain a query into entries or bare keys, so
 * one comparison checks both content and order. Some tests also open the directory with the
 * LevelDB library directly, which works only while no store holds it, as LevelDB locks a database
 * for a single owner.
 */
#include "stores/levelds/datastore.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/query/query.h"
#include "stores/levelds/transaction.h"
#include "stores/query_builder.h"

namespace nolt::levelds {
namespace {

namespace fs = std::filesystem;

class LevelDSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("levelds_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The store goes first, so that the library has closed its files before they are deleted.
    ds_.reset();
    fs::remove_all(dir_);
  }
  std::string Path() const { return (dir_ / "db").string(); }
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success here and in the
  // tests below. A failed assertion leaves this helper only, not the test that called it.
  void Open(const std::string& path, const Options* o = nullptr) {
    ASSERT_FALSE(NewDatastore(path, o, &ds_));
  }

  fs::path dir_;
  std::shared_ptr<Datastore> ds_;
};

// The checks are EXPECT and not ASSERT because a function that returns a value cannot use the
// fatal form. The stream is drained before it is closed, and both steps must succeed.
std::vector<query::Entry> All(Datastore& ds, const query::Query& q) {
  query::ResultsPtr r;
  EXPECT_FALSE(ds.Query(q, &r));
  std::vector<query::Entry> out;
  EXPECT_FALSE(r->Rest(&out));
  EXPECT_FALSE(r->Close());
  return out;
}

std::vector<std::string> Keys(const std::vector<query::Entry>& entries) {
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  return keys;
}

// Both kinds of store behave alike for the basic operations.
TEST_F(LevelDSTest, MissingKeysOnDiskAndInMemory) {
  for (const std::string& path : {Path(), std::string()}) {
    SCOPED_TRACE(path.empty() ? "memory" : "disk");
    Open(path);
    std::string v;
    EXPECT_EQ(ds_->Get(NewKey("/nope"), &v), ErrNotFound);
    // Starts at 0 so that the -1 expected below can only come from the call. `has` starts as true
    // for the same reason.
    int64_t size = 0;
    EXPECT_EQ(ds_->GetSize(NewKey("/nope"), &size), ErrNotFound);
    EXPECT_EQ(size, -1);
    bool has = true;
    EXPECT_FALSE(ds_->Has(NewKey("/nope"), &has));
    EXPECT_FALSE(has);
    // Deleting a key that is absent counts as success, unlike reading it.
    EXPECT_FALSE(ds_->Delete(NewKey("/nope")));

    // The explicit length keeps the zero byte inside the value. Code that treated the value as a C
    // string would store \"ab\" and report a size of 2 instead of 4.
    ASSERT_FALSE(ds_->Put(NewKey("/local/filesroot"), std::string("ab\0c", 4)));
    ASSERT_FALSE(ds_->Get(NewKey("/local/filesroot"), &v));
    EXPECT_EQ(v, std::string("ab\0c", 4));
    ASSERT_FALSE(ds_->GetSize(NewKey("/local/filesroot"), &size));
    EXPECT_EQ(size, 4);
    ASSERT_FALSE(ds_->Has(NewKey("/local/filesroot"), &has));
    EXPECT_TRUE(has);
    ASSERT_FALSE(ds_->Delete(NewKey("/local/filesroot")));
    EXPECT_EQ(ds_->Get(NewKey("/local/filesroot"), &v), ErrNotFound);
    ASSERT_FALSE(ds_->Close());
    ds_.reset();
  }
}

TEST_F(LevelDSTest, QueriesUseKeyRangesAndIteratorOrder) {
  Open(Path());
  for (const char* k : {"/pins", "/pins/b", "/pins/a", "/pinsX", "/pins0", "/a-c", "/a/b", "/z"}) {
    ASSERT_FALSE(ds_->Put(NewKey(k), std::string("v:") + k));
  }
  // Keys sort by byte value, and '-' comes before '/', which comes before '0'. Hence \"/a-c\"
  // precedes \"/a/b\", and \"/pins0\" follows directly after the keys that begin with \"/pins/\".
  const std::vector<std::string> all = {"/a-c", "/a/b", "/pins", "/pins/a", "/pins/b",
                                        "/pins0", "/pinsX", "/z"};
  const std::vector<std::string> all_desc(all.rbegin(), all.rend());
  struct Case {
    std::string name;
    query::Query q;
    std::vector<std::string> want;
  };
  // A prefix selects the keys below it, so \"/pins\" leaves out the key \"/pins\" itself as well
  // as the lookalikes \"/pins0\" and \"/pinsX\", and \"pins/\" is cleaned to mean the same. Offset
  // 1 with limit 2 skips \"/a-c\" and takes the next two. The filter is strict, so \"/pins0\" is
  // not in its own result. Each value is \"v:\" plus its key, so descending by value gives the
  // same order as descending by key.
  std::vector<Case> cases = {
      {"empty prefix", Q(), all},
      {"root prefix", Q().Prefix("/"), all},
      {"descending", Q().Desc(), all_desc},
      {"ascending", Q().Asc(), all},
      {"pins", Q().Prefix("/pins"), {"/pins/a", "/pins/b"}},
      {"pins unclean", Q().Prefix("pins/"), {"/pins/a", "/pins/b"}},
      {"pins descending", Q().Prefix("/pins").Desc(), {"/pins/b", "/pins/a"}},
      {"offset and limit", Q().Offset(1).Limit(2), {"/a/b", "/pins"}},
      {"descending limit", Q().Desc().Limit(1), {"/z"}},
      {"filter",
       Q().Filter(std::make_shared<query::FilterKeyCompare>(query::op::GreaterThan, "/pins0")),
       {"/pinsX", "/z"}},
      {"order by value",
       Q().Prefix("/pins").Order(std::make_shared<query::OrderByValueDescending>()),
       {"/pins/b", "/pins/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(All(*ds_, c.q)), c.want);
  }

  // A keys-only query leaves the value empty but still reports its stored length, here the 9 bytes
  // of \"v:/pins/a\".
  auto entries = All(*ds_, Q().Prefix("/pins").KeysOnly());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].value, "");
  EXPECT_EQ(entries[0].size, static_cast<int64_t>(std::string("v:/pins/a").size()));
  entries = All(*ds_, Q().Prefix("/pins"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].value, "v:/pins/b");
}

TEST_F(LevelDSTest, BatchAppliesRecordsInOrderAndKeepsThem) {
  Open(Path());
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  // The two keys get opposite sequences: \"/a\" is put and then deleted, \"/b\" deleted and then
  // put. Only applying the records in the order given leaves \"/a\" absent and \"/b\" present.
  ASSERT_FALSE(b->Put(NewKey("/a"), "1"));
  ASSERT_FALSE(b->Delete(NewKey("/a")));
  ASSERT_FALSE(b->Delete(NewKey("/b")));
  ASSERT_FALSE(b->Put(NewKey("/b"), "2"));
  std::string v;
  EXPECT_EQ(ds_->Get(NewKey("/b"), &v), ErrNotFound);  // nothing before Commit
  ASSERT_FALSE(b->Commit());
  EXPECT_EQ(ds_->Get(NewKey("/a"), &v), ErrNotFound);
  ASSERT_FALSE(ds_->Get(NewKey("/b"), &v));
  EXPECT_EQ(v, "2");
  // Committing again writes the same records again.
  ASSERT_FALSE(ds_->Delete(NewKey("/b")));
  ASSERT_FALSE(b->Commit());
  ASSERT_FALSE(ds_->Get(NewKey("/b"), &v));
  EXPECT_EQ(v, "2");
}

TEST_F(LevelDSTest, OpeningCreatesDirectoriesAndMemoryHasNoDiskUsage) {
  // Neither \"x\" nor \"y\" exists yet, so the store has to create the parents too.
  const std::string nested = (dir_ / "x" / "y" / "db").string();
  Open(nested);
  // LevelDB keeps the name of its current manifest in CURRENT, so this file shows that a database
  // was really set up there.
  EXPECT_TRUE(fs::exists(fs::path(nested) / "CURRENT"));
  ASSERT_FALSE(ds_->Put(NewKey("/k"), std::string(10000, 'v')));
  uint64_t du = 0;
  ASSERT_FALSE(ds_->DiskUsage(&du));
  // A write goes to LevelDB's log uncompressed, so the files exceed 10000 bytes even though the
  // value is one repeated letter.
  EXPECT_GT(du, 10000u);
  // There is no Close call here: dropping the last reference must be enough to unlock the
  // directory and keep the data.
  ds_.reset();
  // Reopening an existing database keeps its contents.
  Open(nested);
  std::string v;
  EXPECT_FALSE(ds_->Get(NewKey("/k"), &v));

  Open("");
  ASSERT_FALSE(ds_->Put(NewKey("/k"), "v"));
  // Set to 1 so that the 0 expected below has to be written by the call.
  du = 1;
  ASSERT_FALSE(ds_->DiskUsage(&du));
  EXPECT_EQ(du, 0u);
}

// Writes a database with the library itself, as another program would.
void WriteWithLibrary(const std::string& path, const std::vector<std::pair<std::string, std::string>>& kv) {
  leveldb::Options o;
  // LevelDB refuses to open a missing database unless this is set.
  o.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(o, path, &raw).ok());
  // Deleting the database on return closes it and frees its lock, so the caller can open the same
  // path at once.
  std::unique_ptr<leveldb::DB> db(raw);
  for (const auto& [k, v] : kv) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), k, v).ok());
}

TEST_F(LevelDSTest, ReadsAndKeepsADatabaseOfAnotherProgram) {
  WriteWithLibrary(Path(), {{"/local/filesroot", "root"}, {"/pins/x", "pin"}});
  Open(Path());
  std::string v;
  ASSERT_FALSE(ds_->Get(NewKey("/local/filesroot"), &v));
  EXPECT_EQ(v, "root");
  EXPECT_EQ(Keys(All(*ds_, Q().Prefix("/pins"))), std::vector<std::string>{"/pins/x"});
  ASSERT_FALSE(ds_->Put(NewKey("/added"), "new"));
  ASSERT_FALSE(ds_->Close());
  ds_.reset();

  leveldb::DB* raw = nullptr;
  // The default options create nothing, so this opens only the database that is already there.
  // Looking up \"/added\" by its plain bytes shows that the store writes key strings unchanged,
  // with no prefix or encoding of its own.
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), Path(), &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  for (const auto& [k, want] : std::vector<std::pair<std::string, std::string>>{
           {"/local/filesroot", "root"}, {"/pins/x", "pin"}, {"/added", "new"}}) {
    std::string got;
    ASSERT_TRUE(db->Get(leveldb::ReadOptions(), k, &got).ok()) << k;
    EXPECT_EQ(got, want);
  }
}

TEST_F(LevelDSTest, CorruptedDatabaseIsRepairedUnlessReadOnly) {
  WriteWithLibrary(Path(), {{"/k1", "v1"}, {"/k2", "v2"}});
  // A damaged CURRENT file makes the library report corruption.
  auto damage = [&] { std::ofstream(fs::path(Path()) / "CURRENT", std::ios::trunc) << "garbage"; };
  damage();
  // The read-only attempt comes first, while the damage is still there. After the ordinary open
  // has repaired the database there would be no corruption left to refuse.
  Options ro;
  ro.read_only = true;
  std::shared_ptr<Datastore> refused;
  Error err = NewDatastore(Path(), &ro, &refused);
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("Corruption"), std::string::npos) << err.message();

  // Both records were written just before the damage and sat in the log, so the repair has to
  // recover them from there, not just from table files.
  Open(Path());
  std::string v;
  ASSERT_FALSE(ds_->Get(NewKey("/k1"), &v));
  EXPECT_EQ(v, "v1");
  ASSERT_FALSE(ds_->Get(NewKey("/k2"), &v));
  EXPECT_EQ(v, "v2");
}

TEST_F(LevelDSTest, CompressionChoicesOpen) {
  // All rounds use one path, so each later open must accept a database left behind under another
  // setting. LevelDB marks every block with its own compression type, which lets the settings mix.
  for (Compression c : {Compression::kDefault, Compression::kNone, Compression::kSnappy}) {
    Options o;
    o.compression = c;
    Open(Path(), &o);
    ASSERT_FALSE(ds_->Put(NewKey("/k"), std::string(5000, 'a')));
    std::string v;
    ASSERT_FALSE(ds_->Get(NewKey("/k"), &v));
    EXPECT_EQ(v.size(), 5000u);
    // The next round opens the same path and would meet the lock if this handle were still alive.
    ds_.reset();
  }
}

TEST_F(LevelDSTest, TransactionsSeeSnapshotAndOwnWrites) {
  Open(Path());
  ASSERT_FALSE(ds_->Put(NewKey("/t/a"), "a0"));
  ASSERT_FALSE(ds_->Put(NewKey("/t/b"), "b0"));
  ASSERT_FALSE(ds_->Put(NewKey("/t/c"), "c0"));
  std::unique_ptr<Txn> txn;
  ASSERT_FALSE(ds_->NewTransaction(false, &txn));
  // Written outside after the transaction began: not seen inside.
  ASSERT_FALSE(ds_->Put(NewKey("/t/d"), "d0"));
  ASSERT_FALSE(txn->Put(NewKey("/t/a"), "a1"));
  ASSERT_FALSE(txn->Delete(NewKey("/t/b")));
  // The three writes cover the ways a transaction can differ from its snapshot: a replaced value,
  // a hidden key and a new key. \"/t/bb\" sorts between \"/t/b\" and \"/t/c\", so a query has to
  // weave it in rather than append it.
  ASSERT_FALSE(txn->Put(NewKey("/t/bb"), "bb1"));
  std::string v;
  ASSERT_FALSE(txn->Get(NewKey("/t/a"), &v));
  EXPECT_EQ(v, "a1");
  EXPECT_EQ(txn->Get(NewKey("/t/b"), &v), ErrNotFound);
  EXPECT_EQ(txn->Get(NewKey("/t/d"), &v), ErrNotFound);
  bool has = true;
  ASSERT_FALSE(txn->Has(NewKey("/t/b"), &has));
  EXPECT_FALSE(has);
  int64_t size = 0;
  ASSERT_FALSE(txn->GetSize(NewKey("/t/bb"), &size));
  EXPECT_EQ(size, 3);

  auto query = [&](const query::Query& q) {
    query::ResultsPtr r;
    EXPECT_FALSE(txn->Query(q, &r));
    std::vector<query::Entry> out;
    EXPECT_FALSE(r->Rest(&out));
    return out;
  };
  // The snapshot holds a, b and c. The transaction replaces a, hides b and adds bb, which gives a,
  // bb, c. \"/t/d\" stays out because it was put after the snapshot.
  auto entries = query(Q().Prefix("/t"));
  EXPECT_EQ(Keys(entries), (std::vector<std::string>{"/t/a", "/t/bb", "/t/c"}));
  EXPECT_EQ(entries[0].value, "a1");
  EXPECT_EQ(Keys(query(Q().Prefix("/t").Desc())),
            (std::vector<std::string>{"/t/c", "/t/bb", "/t/a"}));
  // Nothing reaches the store before Commit.
  ASSERT_FALSE(ds_->Get(NewKey("/t/a"), &v));
  EXPECT_EQ(v, "a0");

  ASSERT_FALSE(txn->Commit());
  // Commit applies only the transaction's own writes, so \"/t/d\", put from outside in the
  // meantime, survives next to them.
  EXPECT_EQ(Keys(All(*ds_, Q().Prefix("/t"))),
            (std::vector<std::string>{"/t/a", "/t/bb", "/t/c", "/t/d"}));
  EXPECT_TRUE(Is(txn->Put(NewKey("/t/z"), "z"), ErrTxnDone));

  // A transaction begun with true accepts a Put just as one begun with false does. Discard then
  // drops the pending write.
  ASSERT_FALSE(ds_->NewTransaction(true, &txn));
  ASSERT_FALSE(txn->Put(NewKey("/t/e"), "e"));
  txn->Discard();
  EXPECT_EQ(ds_->Get(NewKey("/t/e"), &v), ErrNotFound);
}

TEST_F(LevelDSTest, EverythingAfterCloseIsClosed) {
  Open(Path());
  ASSERT_FALSE(ds_->Put(NewKey("/a"), "1"));
  ASSERT_FALSE(ds_->Put(NewKey("/b"), "2"));
  // The transaction, the batch and the stream are all made before Close, to check that objects
  // which outlive it answer with an error.
  std::unique_ptr<Txn> txn;
  ASSERT_FALSE(ds_->NewTransaction(false, &txn));
  std::unique_ptr<Batch> batch;
  ASSERT_FALSE(ds_->Batch(&batch));
  ASSERT_FALSE(batch->Put(NewKey("/c"), "3"));
  query::ResultsPtr open_stream;
  ASSERT_FALSE(ds_->Query(Q(), &open_stream));
  query::Result r;
  // Reading one result leaves the stream halfway, with \"/b\" still to come when the store closes.
  ASSERT_TRUE(open_stream->NextSync(&r));
  EXPECT_EQ(r.key, "/a");

  ASSERT_FALSE(ds_->Close());
  // The stream left open was released; it ends with the reason, so that a
  // cut-off listing never passes for a complete one.
  ASSERT_TRUE(open_stream->NextSync(&r));
  // The error arrives as a result of its own: NextSync returns true once to deliver it and false
  // from then on.
  EXPECT_EQ(r.error, ErrClosed);
  EXPECT_FALSE(open_stream->NextSync(&r));
  EXPECT_FALSE(open_stream->Close());

  std::string v;
  bool has;
  int64_t size;
  uint64_t du;
  query::ResultsPtr res;
  std::unique_ptr<Txn> txn2;
  EXPECT_EQ(ds_->Put(NewKey("/a"), "x"), ErrClosed);
  EXPECT_EQ(ds_->Get(NewKey("/a"), &v), ErrClosed);
  EXPECT_EQ(ds_->Has(NewKey("/a"), &has), ErrClosed);
  EXPECT_EQ(ds_->GetSize(NewKey("/a"), &size), ErrClosed);
  EXPECT_EQ(ds_->Delete(NewKey("/a")), ErrClosed);
  EXPECT_EQ(ds_->Query(Q(), &res), ErrClosed);
  EXPECT_EQ(ds_->DiskUsage(&du), ErrClosed);
  EXPECT_EQ(ds_->NewTransaction(false, &txn2), ErrClosed);
  EXPECT_EQ(batch->Commit(), ErrClosed);
  EXPECT_EQ(txn->Get(NewKey("/a"), &v), ErrClosed);
  EXPECT_EQ(txn->Commit(), ErrClosed);
  txn->Discard();
  // A second Close is an error too, not a silent success.
  EXPECT_EQ(ds_->Close(), ErrClosed);
}

// Operations of several threads race Close: each either completes or
// answers ErrClosed, and nothing touches the database after it closed.
TEST_F(LevelDSTest, ConcurrentOperationsRaceClose) {
  Open(Path());
  // Keys 0 to 49 exist at the start, while the threads use 0 to 59, so some calls meet keys that
  // were not there.
  for (int i = 0; i < 50; i++) ASSERT_FALSE(ds_->Put(NewKey("/k/" + std::to_string(i)), "v"));
  std::atomic<int> closed_seen{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      // `calls` is raised in the loop step, which a return skips, so it counts finished rounds
      // only.
      for (int i = 0;; i++, calls++) {
        // The factor 7 spreads the threads out: thread 0 starts at key 0 and thread 5 at key 35,
        // and at i = 30 thread 5 has wrapped round to key 5.
        const Key k = NewKey("/k/" + std::to_string((t * 7 + i) % 60));
        Error err;
        std::string v;
        switch (i % 5) {
          case 0: err = ds_->Put(k, "w"); break;
          case 1:
            err = ds_->Get(k, &v);
            // Other threads delete the same keys, so a missing key is a normal answer here.
            if (err == ErrNotFound) err = Error();
            break;
          case 2: err = ds_->Delete(k); break;
          case 3: {
            query::ResultsPtr r;
            err = ds_->Query(Q().Prefix("/k"), &r);
            if (!err) {
              query::Result res;
              while (r->NextSync(&res)) {
              }
              if (Error close_err = r->Close(); !err) err = close_err;
            }
            break;
          }
          case 4: {
            std::unique_ptr<Batch> b;
            // Creating a batch must succeed even on a closed store. ErrClosed is expected from Put
            // or Commit instead.
            ASSERT_FALSE(ds_->Batch(&b));
            err = b->Put(k, "b");
            if (!err) err = b->Commit();
            break;
          }
        }
        if (err) {
          ASSERT_EQ(err, ErrClosed) << err.message();
          closed_seen++;
          return;
        }
      }
    });
  }
  // Close once every kind of call has run many times over.
  while (calls.load() < 500) std::this_thread::yield();
  ASSERT_FALSE(ds_->Close());
  for (auto& th : threads) th.join();
  // The loop ends normally only on ErrClosed, so six threads must give six counts. A thread
  // stopped by a failed assertion would be missing here.
  EXPECT_EQ(closed_seen.load(), 6);
}

}  // namespace
}  // namespace nolt::levelds
