/*
 * Exercises a datastore that routes keys to child stores by mount prefix. Fixture mounts one
 * Recorder at /blocks and another at the root; tests act on the mount, then look at the recorders
 * to see which child was reached, under what key or prefix, and how often its streams were closed.
 * Errors planted in a recorder's fields must come back through the mount. Later tests read merged
 * queries from several threads and close them early.
 */
#include "datastore/mount/mount.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"

#include "datastore/map_datastore.h"
#include "datastore/query/naive.h"
#include "datastore/sync/mutex_datastore.h"

namespace nolt::mount {
namespace {

// An in-memory store that records what reaches it and fails on request.
class Recorder : public Batching, public CheckedDatastore, public PersistentDatastore {
 public:
  Error Close() override {
    closes++;
    return close_err;
  }
  Error Delete(const Key& k) override { return map.Delete(k); }
  Error Get(const Key& k, std::string* v) override { return map.Get(k, v); }
  Error GetSize(const Key& k, int64_t* s) override { return map.GetSize(k, s); }
  Error Has(const Key& k, bool* b) override { return map.Has(k, b); }
  Error Put(const Key& k, std::string_view v) override { return map.Put(k, v); }
  // The prefix is logged before query_err is looked at, so a refused query is still listed. It
  // arrives relative to the mount: /blocks/CIQA reaches the /blocks recorder as /CIQA.
  Error Query(const query::Query& q, query::ResultsPtr* r) override {
    queries.push_back(q.prefix);
    if (query_err) return query_err;
    Error err = map.Query(q, r);
    // Both callbacks below need the stream, so it moves into a shared_ptr that they hold together.
    // The close callback also updates the recorder's counter, which means the recorder must
    // outlive the stream.
    if (!err) {
      // Count closes of the stream handed out.
      auto inner = std::shared_ptr<query::Results>(std::move(*r));
      *r = query::ResultsFromIterator(
          q, [inner](query::Result* res) { return inner->NextSync(res); },
          [inner, this] {
            stream_closes++;
            return inner->Close();
          });
    }
    return err;
  }
  Error Sync(const Key& prefix) override {
    syncs.push_back(prefix.String());
    return sync_err;
  }
  // nolt::Batch is written out because inside this class the plain name Batch means this method.
  // The batch comes from map, so its commit writes there without passing through the recorder.
  Error Batch(std::unique_ptr<nolt::Batch>* b) override {
    if (batch_err) return batch_err;
    return map.Batch(b);
  }
  Error Check() override { return check_err; }
  Error DiskUsage(uint64_t* bytes) override {
    *bytes = du;
    return du_err;
  }

  MapDatastore map;
  std::vector<std::string> queries, syncs;
  Error close_err, query_err, sync_err, batch_err, check_err, du_err;
  uint64_t du = 0;
  int closes = 0, stream_closes = 0;
};

// Only the plain contract: no batches, no extensions.
class Plain : public Datastore {
 public:
  Error Close() override { return Error(); }
  Error Delete(const Key& k) override { return map.Delete(k); }
  Error Get(const Key& k, std::string* v) override { return map.Get(k, v); }
  Error GetSize(const Key& k, int64_t* s) override { return map.GetSize(k, s); }
  Error Has(const Key& k, bool* b) override { return map.Has(k, b); }
  Error Put(const Key& k, std::string_view v) override { return map.Put(k, v); }
  Error Query(const query::Query& q, query::ResultsPtr* r) override { return map.Query(q, r); }
  Error Sync(const Key&) override { return Error(); }
  MapDatastore map;
};

struct Fixture {
  std::shared_ptr<Recorder> b = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> r = std::make_shared<Recorder>();
  // Given in the "wrong" order on purpose.
  std::shared_ptr<MountDatastore> d = New({{NewKey("/"), r}, {NewKey("/blocks"), b}});
};

// Errors are kept in sequence as ERR: plus their message, and reading goes on after them. Closing
// the stream is left to the caller.
std::vector<std::string> Collect(query::Results& res) {
  std::vector<std::string> keys;
  query::Result x;
  while (res.NextSync(&x)) keys.push_back(x.error ? "ERR:" + x.error.message() : x.key);
  return keys;
}

bool HasKey(Datastore& ds, const char* k) {
  bool has = false;
  EXPECT_TRUE(ds.Has(RawKey(k), &has).ok());
  return has;
}

TEST(MountTest, SortsDeepestFirst) {
  Fixture f;
  ASSERT_EQ(f.d->mounts().size(), 2u);
  // Fixture passes the root first, so finding /blocks at index 0 shows that New reordered the
  // list.
  EXPECT_EQ(f.d->mounts()[0].prefix.String(), "/blocks");
  EXPECT_EQ(f.d->mounts()[1].prefix.String(), "/");
  DatastoreInfo info = f.d->Inspect();
  EXPECT_EQ(info.kind, "mount");
  ASSERT_EQ(info.mounts.size(), 2u);
  EXPECT_EQ(info.mounts[0].datastore, f.b);
}

// Where a single-key operation lands: in the "/blocks" mount (B), the root
// mount (R), or nowhere.
struct RoutingCase {
  const char* name;
  const char* key;
  const char* stored_in;  // "B", "R" or nullptr (no mount)
  // The key as the child sees it: the mount prefix is cut off, so /blocks/CIQA becomes /CIQA in B,
  // while keys in the root mount stay unchanged.
  const char* child_key;
};

class SingleKeyRouting : public testing::TestWithParam<RoutingCase> {};

TEST_P(SingleKeyRouting, PutHasGetDelete) {
  const RoutingCase& c = GetParam();
  Fixture f;
  Error err = f.d->Put(RawKey(c.key), "v");
  // Without a mount for the key, a write has to fail since nothing could hold the value. Reads and
  // deletes answer as an ordinary store does for a missing key.
  if (c.stored_in == nullptr) {
    EXPECT_EQ(err, ErrNoMount);
    EXPECT_EQ(err.message(), "no datastore mounted for this key");
    std::string v;
    EXPECT_EQ(f.d->Get(RawKey(c.key), &v), ErrNotFound);
    int64_t size = 0;
    EXPECT_EQ(f.d->GetSize(RawKey(c.key), &size), ErrNotFound);
    EXPECT_EQ(size, -1);
    EXPECT_FALSE(HasKey(*f.d, c.key));
    EXPECT_TRUE(f.d->Delete(RawKey(c.key)).ok());
    return;
  }
  ASSERT_TRUE(err.ok());
  Recorder& in = std::string(c.stored_in) == "B" ? *f.b : *f.r;
  Recorder& other = std::string(c.stored_in) == "B" ? *f.r : *f.b;
  EXPECT_TRUE(HasKey(in, c.child_key));
  EXPECT_FALSE(HasKey(other, c.child_key));
  EXPECT_TRUE(HasKey(*f.d, c.key));
  std::string v;
  EXPECT_TRUE(f.d->Get(RawKey(c.key), &v).ok());
  EXPECT_TRUE(f.d->Delete(RawKey(c.key)).ok());
  EXPECT_FALSE(HasKey(in, c.child_key));
}

// A mount holds keys strictly below its prefix, counted in whole path elements. /blocks itself
// therefore lands in the root, as does /blocksX. The key / is not below any prefix, not even the
// root's, so it has nowhere to go.
INSTANTIATE_TEST_SUITE_P(
    MountTest, SingleKeyRouting,
    testing::Values(RoutingCase{"BelowBlocks", "/blocks/CIQA", "B", "/CIQA"},
                    RoutingCase{"BlocksItself", "/blocks", "R", "/blocks"},
                    RoutingCase{"OtherKey", "/pins/x", "R", "/pins/x"},
                    RoutingCase{"SharedTextPrefixOnly", "/blocksX", "R", "/blocksX"},
                    RoutingCase{"RootKeyHasNoMount", "/", nullptr, nullptr}),
    [](const testing::TestParamInfo<RoutingCase>& i) { return std::string(i.param.name); });

// Which mounts a prefix query reaches, and what comes back merged.
struct SpreadCase {
  const char* name;
  const char* prefix;
  // Prefixes the two recorders should have logged, followed by the merged keys with their full
  // paths restored. An empty query list means that the child must not be queried at all.
  std::vector<std::string> b_queries, r_queries, keys;
};

class QuerySpreadsAndMerges : public testing::TestWithParam<SpreadCase> {};

TEST_P(QuerySpreadsAndMerges, Prefix) {
  const SpreadCase& c = GetParam();
  Fixture f;
  for (const char* k : {"/blocks/CIQB", "/blocks/CIQA", "/z", "/a", "/blocks", "/filestore/F"}) {
    ASSERT_TRUE(f.d->Put(RawKey(k), "v").ok());
  }
  query::Query q;
  q.prefix = c.prefix;
  q.keys_only = true;
  q.orders = {std::make_shared<query::OrderByKey>()};
  query::ResultsPtr res;
  ASSERT_TRUE(f.d->Query(q, &res).ok());
  EXPECT_EQ(Collect(*res), c.keys);
  EXPECT_EQ(f.b->queries, c.b_queries);
  EXPECT_EQ(f.r->queries, c.r_queries);
  EXPECT_TRUE(res->Close().ok());
  // Closing the merged stream must close each child stream once, and a child that was not queried
  // has none to close.
  EXPECT_EQ(f.b->stream_closes, static_cast<int>(c.b_queries.size()));
  EXPECT_EQ(f.r->stream_closes, static_cast<int>(c.r_queries.size()));
}

// The Blocks row leaves out the key /blocks: it lives in the root, which is not asked.
// InsideBlocks reaches B as prefix /CIQA and returns nothing, because a prefix does not match the
// key equal to it.
INSTANTIATE_TEST_SUITE_P(
    MountTest, QuerySpreadsAndMerges,
    testing::Values(
        SpreadCase{"Blocks", "/blocks", {"/"}, {}, {"/blocks/CIQA", "/blocks/CIQB"}},
        SpreadCase{"Filestore", "/filestore", {}, {"/filestore"}, {"/filestore/F"}},
        SpreadCase{"Root", "/", {"/"}, {"/"},
                   {"/a", "/blocks", "/blocks/CIQA", "/blocks/CIQB", "/filestore/F", "/z"}},
        SpreadCase{"Empty", "", {"/"}, {"/"},
                   {"/a", "/blocks", "/blocks/CIQA", "/blocks/CIQB", "/filestore/F", "/z"}},
        SpreadCase{"InsideBlocks", "/blocks/CIQA", {"/CIQA"}, {}, {}}),
    [](const testing::TestParamInfo<SpreadCase>& i) { return std::string(i.param.name); });

TEST(MountTest, QueryLimitOffsetFiltersAndDescendingMerge) {
  Fixture f;
  for (const char* k : {"/blocks/A", "/blocks/C", "/b", "/d"}) ASSERT_TRUE(f.d->Put(RawKey(k), "v").ok());
  query::Query q;
  q.orders = {std::make_shared<query::OrderByKeyDescending>()};
  q.offset = 1;
  q.limit = 2;
  query::ResultsPtr res;
  ASSERT_TRUE(f.d->Query(q, &res).ok());
  // Offset and limit count over the merged order /d, /blocks/C, /blocks/A, /b: one is skipped and
  // two are kept. Skipping one in each child instead would lose /blocks/C as well as /d.
  EXPECT_EQ(Collect(*res), (std::vector<std::string>{"/blocks/C", "/blocks/A"}));

  q = query::Query();
  q.orders = {std::make_shared<query::OrderByKey>()};
  // The filter has to see full keys. Inside its child /blocks/C is stored as /C, which sorts
  // before /blocks/A because C has a lower byte than b, so comparing the child key would drop it.
  q.filters = {std::make_shared<query::FilterKeyCompare>(query::op::GreaterThan, "/blocks/A")};
  ASSERT_TRUE(f.d->Query(q, &res).ok());
  EXPECT_EQ(Collect(*res), (std::vector<std::string>{"/blocks/C", "/d"}));
}

TEST(MountTest, FailingChildQueryClosesOpenedStreams) {
  Fixture f;
  const Error boom = Error::New("boom");
  f.r->query_err = boom;
  query::ResultsPtr res;
  // Children are queried in mount order, so the /blocks stream is already open when the root
  // refuses. The caller gets no merged stream that could close it, so Query must do so before
  // returning.
  EXPECT_EQ(f.d->Query(query::Query(), &res), boom);
  EXPECT_EQ(f.b->stream_closes, 1);
}

// Which mounts a Sync of a prefix reaches, and with which child prefix.
struct SyncCase {
  const char* name;
  Key prefix;
  std::vector<std::string> b_syncs, r_syncs;
};

class SyncRouting : public testing::TestWithParam<SyncCase> {};

TEST_P(SyncRouting, Prefix) {
  const SyncCase& c = GetParam();
  Fixture f;
  EXPECT_TRUE(f.d->Sync(c.prefix).ok());
  EXPECT_EQ(f.b->syncs, c.b_syncs);
  EXPECT_EQ(f.r->syncs, c.r_syncs);
}

// A prefix at or below /blocks goes to that child alone, with the mount part removed. The root
// prefix and the empty key reach both children, and each is told to sync from its own root.
INSTANTIATE_TEST_SUITE_P(
    MountTest, SyncRouting,
    testing::Values(SyncCase{"EmptyKey", Key(), {"/"}, {"/"}},
                    SyncCase{"Root", RawKey("/"), {"/"}, {"/"}},
                    SyncCase{"Blocks", RawKey("/blocks"), {"/"}, {}},
                    SyncCase{"InsideBlocks", RawKey("/blocks/CIQA"), {"/CIQA"}, {}},
                    SyncCase{"Other", RawKey("/pins"), {}, {"/pins"}}),
    [](const testing::TestParamInfo<SyncCase>& i) { return std::string(i.param.name); });

TEST(MountTest, MultiChildErrorsAreWrappedAndCombined) {
  Fixture f;
  const Error eb = Error::New("EB"), er = Error::New("ER");
  f.b->sync_err = eb;
  Error err = f.d->Sync(RawKey("/"));
  EXPECT_EQ(err.message(), "syncing datastore at /blocks: EB");
  EXPECT_TRUE(Is(err, eb));
  f.r->sync_err = er;
  err = f.d->Sync(RawKey("/"));
  // EB from the first child does not stop the second from being synced; both failures are joined
  // in mount order.
  EXPECT_EQ(err.message(), "syncing datastore at /blocks: EB; syncing datastore at /: ER");
  EXPECT_TRUE(Is(err, er));

  f.b->close_err = eb;
  f.r->close_err = er;
  EXPECT_EQ(f.d->Close().message(), "closing datastore at /blocks: EB; closing datastore at /: ER");
  EXPECT_EQ(f.b->closes, 1);
  EXPECT_EQ(f.r->closes, 1);

  f.r->check_err = er;
  EXPECT_EQ(f.d->Check().message(), "checking datastore at /: ER");
  EXPECT_TRUE(f.d->Scrub().ok());  // no child offers it
  EXPECT_TRUE(f.d->CollectGarbage().ok());

  f.b->du = 100;
  f.r->du = 23;
  f.r->du_err = er;
  uint64_t du = 0;
  EXPECT_EQ(f.d->DiskUsage(&du).message(), "getting disk usage at /: ER");
  // 100 and 23 are added up although the root child also reported an error, so a caller gets the
  // total along with the failure.
  EXPECT_EQ(du, 123u);
}

TEST(MountTest, Batches) {
  Fixture f;
  std::unique_ptr<Batch> batch;
  ASSERT_TRUE(f.d->Batch(&batch).ok());
  ASSERT_TRUE(batch->Put(RawKey("/blocks/A"), "a").ok());
  ASSERT_TRUE(batch->Put(RawKey("/p"), "p").ok());
  EXPECT_EQ(batch->Put(RawKey("/"), "x"), ErrBatchUnsupported);
  EXPECT_FALSE(HasKey(*f.b, "/A"));
  ASSERT_TRUE(batch->Commit().ok());
  EXPECT_TRUE(HasKey(*f.b, "/A"));
  EXPECT_TRUE(HasKey(*f.r, "/p"));

  // Opening a batch on the mount succeeds even when a child cannot batch. The refusal surfaces
  // when an operation is routed to that child: at Put here, at Delete in the batch_err case below.
  auto plain = std::make_shared<Plain>();
  auto d = New({{NewKey("/blocks"), plain}});
  ASSERT_TRUE(d->Batch(&batch).ok());
  EXPECT_EQ(batch->Put(RawKey("/blocks/A"), "a"), ErrBatchUnsupported);

  Fixture g;
  const Error boom = Error::New("boom");
  g.b->batch_err = boom;
  ASSERT_TRUE(g.d->Batch(&batch).ok());
  EXPECT_EQ(batch->Delete(RawKey("/blocks/A")), boom);
}

}  // namespace
}  // namespace nolt::mount

namespace nolt::mount {
namespace {

TEST(MountTest, CommitErrorsAreWrapped) {
  // A store whose batches fail on commit.
  class FailingCommit : public Recorder {
   public:
    Error Batch(std::unique_ptr<nolt::Batch>* b) override {
      class B : public nolt::Batch {
       public:
        Error Commit() override { return Error::New("full"); }
        Error Delete(const Key&) override { return Error(); }
        Error Put(const Key&, std::string_view) override { return Error(); }
      };
      *b = std::make_unique<B>();
      return Error();
    }
  };
  auto d = New({{NewKey("/blocks"), std::make_shared<FailingCommit>()}});
  std::unique_ptr<Batch> batch;
  ASSERT_TRUE(d->Batch(&batch).ok());
  ASSERT_TRUE(batch->Put(RawKey("/blocks/A"), "a").ok());
  EXPECT_EQ(batch->Commit().message(), "committing batch to datastore at /blocks: full");
}

// The migration's scan: several workers drain one keys-only prefix query
// of the mount datastore through its queue; each key arrives exactly once.
TEST(MountTest, ConcurrentConsumersOfMergedQuery) {
  constexpr int kPerMount = 5000;
  auto b = MutexWrap(NewMapDatastore());
  auto r = MutexWrap(NewMapDatastore());
  auto d = New({{NewKey("/blocks"), b}, {NewKey("/"), r}});
  for (int i = 0; i < kPerMount; i++) {
    ASSERT_TRUE(d->Put(RawKey(Format("/blocks/B%05d", i)), "v").ok());
    ASSERT_TRUE(d->Put(RawKey(Format("/other/R%05d", i)), "v").ok());
  }
  for (const char* prefix : {"/blocks", ""}) {
    query::Query q;
    q.prefix = prefix;
    q.keys_only = true;
    query::ResultsPtr res;
    ASSERT_TRUE(d->Query(q, &res).ok());
    // The channel belongs to res, so the workers must be finished before res is closed or
    // destroyed. Recv returns an empty optional once the queue has ended, which is what stops each
    // worker.
    Channel<query::Result>& ch = res->Next();
    std::mutex mu;
    std::map<std::string, int> seen;
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; w++) {
      workers.emplace_back([&] {
        while (auto x = ch.Recv()) {
          std::lock_guard<std::mutex> l(mu);
          seen[x->key]++;
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_TRUE(res->Close().ok());
    const size_t want = std::string(prefix).empty() ? 2 * kPerMount : kPerMount;
    EXPECT_EQ(seen.size(), want) << prefix;
    // The size check alone would miss an entry delivered twice, since a map keeps one slot per
    // key; a count other than 1 reveals it.
    int dup = 0;
    for (auto& [k, n] : seen) dup += n != 1;
    EXPECT_EQ(dup, 0);
    EXPECT_EQ(seen.count("/blocks/B00042"), 1u);
  }
}

}  // namespace
}  // namespace nolt::mount

namespace nolt::mount {
namespace {

TEST(MountTest, EarlyCloseOfMergedQueueClosesChildren) {
  Fixture f;
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(f.d->Put(RawKey(Format("/blocks/%d", i)), "v").ok());
    ASSERT_TRUE(f.d->Put(RawKey(Format("/r/%d", i)), "v").ok());
  }
  for (bool keys_only : {true, false}) {
    f.b->stream_closes = f.r->stream_closes = 0;
    query::Query q;
    q.keys_only = keys_only;
    // Far above the 2000 stored entries, so the limit is part of the stream but does not end it;
    // stopping the children is left to Close.
    q.limit = 100000;
    query::ResultsPtr res;
    ASSERT_TRUE(f.d->Query(q, &res).ok());
    ASSERT_TRUE(res->Next().Recv().has_value());
    EXPECT_TRUE(res->Close().ok());
    EXPECT_EQ(f.b->stream_closes, 1);
    EXPECT_EQ(f.r->stream_closes, 1);
  }
}

}  // namespace
}  // namespace nolt::mount
