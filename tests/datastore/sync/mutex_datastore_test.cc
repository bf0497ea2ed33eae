/*
 * Tests the wrapper that MutexWrap puts around a datastore, in two settings. Over a stub that
 * implements only the plain contract, asking for a batch must give the unsupported error, while
 * Check still succeeds. Over one map store shared by several threads, each thread writes and reads
 * its own keys and now and then queries and rewrites them through a batch; the entry counts then
 * show whether an operation was lost.
 */
#include "datastore/sync/mutex_datastore.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "datastore/map_datastore.h"

namespace nolt {
namespace {

// The plain contract only: no batches.
class NoBatch : public Datastore {
 public:
  Error Close() override { return Error(); }
  Error Delete(const Key&) override { return Error(); }
  Error Get(const Key&, std::string*) override { return ErrNotFound; }
  Error GetSize(const Key&, int64_t* s) override {
    *s = -1;
    return ErrNotFound;
  }
  Error Has(const Key&, bool* b) override {
    *b = false;
    return Error();
  }
  Error Put(const Key&, std::string_view) override { return Error(); }
  Error Query(const query::Query& q, query::ResultsPtr* r) override {
    *r = query::ResultsWithEntries(q, {});
    return Error();
  }
  Error Sync(const Key&) override { return Error(); }
};

TEST(MutexDatastoreTest, BatchNeedsBatchingChild) {
  auto ds = MutexWrap(std::make_shared<NoBatch>());
  std::unique_ptr<Batch> b;
  Error err = ds->Batch(&b);
  EXPECT_EQ(err, ErrBatchUnsupported);
  EXPECT_EQ(err.message(), "this datastore does not support batching");
  EXPECT_TRUE(ds->Check().ok());
  EXPECT_EQ(ds->Inspect().kind, "mutex");
}

// Writers, readers, batches and queries from several threads at once over
// one locked map store (run under ThreadSanitizer).
TEST(MutexDatastoreTest, ConcurrentUse) {
  auto ds = MutexWrap(NewMapDatastore());
  constexpr int kThreads = 6, kOps = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // A failed ASSERT returns from the lambda only, so it ends this thread's loop while the
      // others go on.
      for (int i = 0; i < kOps; i++) {
        Key k = RawKey(Format("/t%d/%d", t, i));
        ASSERT_TRUE(ds->Put(k, "v").ok());
        std::string v;
        ASSERT_TRUE(ds->Get(k, &v).ok());
        if (i % 50 == 0) {
          query::Query q;
          q.keys_only = true;
          // Thread numbers stay below 10, so no prefix is the start of another and the count
          // covers this thread's keys alone: at i = 50 it has put keys 0 to 50, which makes 51.
          q.prefix = Format("/t%d", t);
          query::ResultsPtr r;
          ASSERT_TRUE(ds->Query(q, &r).ok());
          std::vector<query::Entry> entries;
          ASSERT_TRUE(r->Rest(&entries).ok());
          EXPECT_EQ(entries.size(), static_cast<size_t>(i + 1));
          std::unique_ptr<Batch> b;
          ASSERT_TRUE(ds->Batch(&b).ok());
          ASSERT_TRUE(b->Delete(k).ok());
          // Put must win over the Delete queued before it, or the final count would fall short of
          // 6 * 300 = 1800.
          ASSERT_TRUE(b->Put(k, "w").ok());
          ASSERT_TRUE(b->Commit().ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  query::Query q;
  query::ResultsPtr r;
  ASSERT_TRUE(ds->Query(q, &r).ok());
  std::vector<query::Entry> entries;
  ASSERT_TRUE(r->Rest(&entries).ok());
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kOps));
}

}  // namespace
}  // namespace nolt
