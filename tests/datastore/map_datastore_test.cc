/*
 * Checks the in-memory map store through the datastore interface: the results for absent keys, the
 * reach of a prefix query, and the batch, which collects operations and applies them to its store
 * on commit. Each test builds its own store, so no data passes between them.
 */
#include "datastore/map_datastore.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "datastore/basic_batch.h"

namespace nolt {
namespace {

TEST(MapDatastoreTest, Contract) {
  auto ds = NewMapDatastore();
  std::string v;
  EXPECT_EQ(ds->Get(NewKey("/missing"), &v), ErrNotFound);
  int64_t size = 0;
  EXPECT_EQ(ds->GetSize(NewKey("/missing"), &size), ErrNotFound);
  // GetSize overwrites the output even when it fails: size goes from 0 to -1, so an absent key can
  // be told from an empty value, whose size is 0.
  EXPECT_EQ(size, -1);
  bool has = true;
  EXPECT_TRUE(ds->Has(NewKey("/missing"), &has).ok());
  EXPECT_FALSE(has);
  EXPECT_TRUE(ds->Delete(NewKey("/missing")).ok());

  ASSERT_TRUE(ds->Put(NewKey("/empty"), "").ok());
  EXPECT_TRUE(ds->GetSize(NewKey("/empty"), &size).ok());
  EXPECT_EQ(size, 0);
  ASSERT_TRUE(ds->Put(NewKey("/a"), "one").ok());
  ASSERT_TRUE(ds->Put(NewKey("/a"), "three").ok());
  EXPECT_TRUE(ds->Get(NewKey("/a"), &v).ok());
  EXPECT_EQ(v, "three");
  EXPECT_TRUE(IsNotFound(ErrNotFound));
  EXPECT_EQ(ErrNotFound.message(), "datastore: key not found");
}

TEST(MapDatastoreTest, KeysOnlyQueryReportsSizes) {
  auto ds = NewMapDatastore();
  ASSERT_TRUE(ds->Put(NewKey("/blocks/A"), "12345").ok());
  ASSERT_TRUE(ds->Put(NewKey("/blocksX"), "1").ok());
  ASSERT_TRUE(ds->Put(NewKey("/blocks"), "1").ok());
  query::Query q;
  q.prefix = "/blocks";
  q.keys_only = true;
  query::ResultsPtr r;
  ASSERT_TRUE(ds->Query(q, &r).ok());
  std::vector<query::Entry> entries;
  ASSERT_TRUE(r->Rest(&entries).ok());
  // The prefix matches whole path elements strictly below it, so neither /blocks nor /blocksX is
  // returned.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "/blocks/A");
  EXPECT_EQ(entries[0].value, "");
  EXPECT_EQ(entries[0].size, 5);
  EXPECT_TRUE(r->Close().ok());
}

TEST(BasicBatchTest, LastOpPerKeyWins) {
  auto ds = NewMapDatastore();
  ASSERT_TRUE(ds->Put(NewKey("/x"), "old").ok());
  std::unique_ptr<Batch> b;
  ASSERT_TRUE(ds->Batch(&b).ok());
  ASSERT_TRUE(b->Put(NewKey("/x"), "new").ok());
  ASSERT_TRUE(b->Delete(NewKey("/x")).ok());
  ASSERT_TRUE(b->Delete(NewKey("/y")).ok());
  ASSERT_TRUE(b->Put(NewKey("/y"), "y").ok());
  bool has = true;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(ds->Has(NewKey("/y"), &has));
  EXPECT_FALSE(has);  // nothing applied before Commit
  ASSERT_TRUE(b->Commit().ok());
  ASSERT_FALSE(ds->Has(NewKey("/x"), &has));
  EXPECT_FALSE(has);
  std::string v;
  ASSERT_TRUE(ds->Get(NewKey("/y"), &v).ok());
  EXPECT_EQ(v, "y");
}

}  // namespace
}  // namespace nolt
