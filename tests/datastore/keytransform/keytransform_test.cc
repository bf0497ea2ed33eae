/*
 * Checks the wrapper that keeps a caller's keys under a prefix of another store, looking at both
 * sides of it. Calls go in with the caller's keys; a recording map store below shows which keys,
 * queries and syncs arrive, and the results must come back with the prefix removed. The query
 * tests also check how the work is divided between the child and the wrapper. The last test puts
 * the wrapper over a mount to follow a prefix through both layers.
 */
#include "datastore/keytransform/keytransform.h"

#include <gtest/gtest.h>

#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"

namespace nolt::keytransform {
namespace {

// Records the queries and syncs that reach a map store.
class Spy : public MapDatastore {
 public:
  // The query is copied before it is passed on, so a test sees exactly what the wrapper sent, even
  // after the query has run.
  Error Query(const query::Query& q, query::ResultsPtr* r) override {
    seen.push_back(q);
    return MapDatastore::Query(q, r);
  }
  // Only recorded, not forwarded to the map store, and always successful.
  Error Sync(const Key& prefix) override {
    syncs.push_back(prefix.String());
    return Error();
  }
  std::vector<query::Query> seen;
  std::vector<std::string> syncs;
};

// An error in the stream becomes an entry starting with "ERR:", so the comparison in the test
// fails and shows the message instead of a list that is merely short.
std::vector<std::string> Collect(query::Results& res) {
  std::vector<std::string> keys;
  query::Result x;
  while (res.NextSync(&x)) keys.push_back(x.error ? "ERR:" + x.error.message() : x.key);
  return keys;
}

TEST(PrefixTransformTest, ConvertAndInvert) {
  PrefixTransform blocks(NewKey("/blocks"));
  struct Case {
    const char* user;
    const char* child;
  } cases[] = {{"/CIQA", "/blocks/CIQA"}, {"/", "/blocks"}, {"/a/b", "/blocks/a/b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(blocks.ConvertKey(RawKey(c.user)).String(), c.child);
    // The caller's "/" maps to /blocks itself, and that key cannot be turned back: InvertKey ends
    // the process on it, as the death test below checks.
    if (std::string(c.user) != "/") {
      EXPECT_EQ(blocks.InvertKey(RawKey(c.child)).String(), c.user);
    }
  }
  // With the root as prefix, conversion changes nothing in either direction.
  PrefixTransform root(NewKey("/"));
  for (const char* k : {"/", "/a", "/a/b"}) {
    EXPECT_EQ(root.ConvertKey(RawKey(k)).String(), k);
    EXPECT_EQ(root.InvertKey(RawKey(k)).String(), k);
  }
}

TEST(PrefixTransformDeathTest, InvertOutsidePrefix) {
  PrefixTransform blocks(NewKey("/blocks"));
  // /blocksX/Y begins with the same letters but lies outside the prefix, so the match must be made
  // on whole components.
  EXPECT_EXIT(blocks.InvertKey(RawKey("/blocksX/Y")), testing::ExitedWithCode(2),
              "expected prefix not found");
  EXPECT_EXIT(blocks.InvertKey(RawKey("/blocks")), testing::ExitedWithCode(2),
              "expected prefix not found");
}

TEST(TransformDatastoreTest, ForwardsUnderConvertedKeys) {
  auto spy = std::make_shared<Spy>();
  auto ds = Wrap(spy, NewKey("/blocks"));
  ASSERT_TRUE(ds->Put(RawKey("/CIQA"), "v").ok());
  bool has = false;
  ASSERT_TRUE(spy->Has(RawKey("/blocks/CIQA"), &has).ok());
  EXPECT_TRUE(has);
  std::string v;
  EXPECT_TRUE(ds->Get(RawKey("/CIQA"), &v).ok());
  int64_t size = 0;
  EXPECT_TRUE(ds->GetSize(RawKey("/CIQA"), &size).ok());
  EXPECT_EQ(size, 1);
  ASSERT_TRUE(ds->Sync(RawKey("/")).ok());
  // The caller's whole key space is only /blocks in the child, so syncing "/" must not sync the
  // child's root.
  EXPECT_EQ(spy->syncs, (std::vector<std::string>{"/blocks"}));

  std::unique_ptr<Batch> b;
  ASSERT_TRUE(ds->Batch(&b).ok());
  // Batched keys need the same conversion as direct ones. The checks after Commit read the spy
  // itself, because reading through the wrapper could hide a missing prefix.
  ASSERT_TRUE(b->Delete(RawKey("/CIQA")).ok());
  ASSERT_TRUE(b->Put(RawKey("/CIQB"), "w").ok());
  ASSERT_TRUE(b->Commit().ok());
  ASSERT_TRUE(spy->Has(RawKey("/blocks/CIQA"), &has).ok());
  EXPECT_FALSE(has);
  ASSERT_TRUE(spy->Has(RawKey("/blocks/CIQB"), &has).ok());
  EXPECT_TRUE(has);

  DatastoreInfo info = ds->Inspect();
  EXPECT_EQ(info.kind, "keytransform");
  ASSERT_EQ(ds->Children().size(), 1u);
  EXPECT_EQ(ds->Children()[0], spy);
}

TEST(TransformDatastoreTest, QuerySplitting) {
  auto spy = std::make_shared<Spy>();
  for (const char* k : {"/blocks/A", "/blocks/B", "/blocks/C", "/other"}) {
    ASSERT_TRUE(spy->Put(RawKey(k), k).ok());
  }
  auto ds = Wrap(spy, NewKey("/blocks"));
  query::Query q;
  q.filters = {std::make_shared<query::FilterKeyPrefix>("/B/"),
               std::make_shared<query::FilterKeyCompare>(query::op::GreaterThanOrEqual, "/B")};
  // No two entries share a key, so the key order settles every tie and the value order after it
  // can have no effect. That is why only the first two reach the child.
  q.orders = {std::make_shared<query::OrderByValue>(), std::make_shared<query::OrderByKey>(),
              std::make_shared<query::OrderByValue>()};
  q.limit = 5;
  query::ResultsPtr res;
  ASSERT_TRUE(ds->Query(q, &res).ok());
  ASSERT_EQ(spy->seen.size(), 1u);
  const query::Query& cq = spy->seen[0];
  EXPECT_EQ(cq.prefix, "/blocks");
  EXPECT_EQ(cq.orders.size(), 2u);  // up to and including the key order
  // The child may apply the limit only because both filters were passed down to it; a filter left
  // to the wrapper could still remove entries the limit had counted.
  EXPECT_EQ(cq.limit, 5);
  ASSERT_EQ(cq.filters.size(), 2u);
  EXPECT_EQ(cq.filters[0]->String(), "PREFIX(\"/blocks/B\")");  // trailing "/" lost
  EXPECT_EQ(cq.filters[1]->String(), "KEY >= \"/blocks/B\"");
  // Of the three keys under /blocks, A fails both filters and C fails the prefix. B passes
  // although the caller asked for "/B/", because the converted filter has no trailing slash.
  EXPECT_EQ(Collect(*res), (std::vector<std::string>{"/B"}));
}

// A filter kind the transform does not know moves filters, offset and limit
// to this side.
class OddFilter : public query::Filter {
 public:
  // Compares with the caller's form of the key. Run inside the child it would see /blocks/B and
  // reject nothing.
  bool Accept(const query::Entry& e) const override { return e.key != "/B"; }
  std::string String() const override { return "ODD"; }
};

TEST(TransformDatastoreTest, UnknownFilterIsAppliedAfterwards) {
  auto spy = std::make_shared<Spy>();
  for (const char* k : {"/blocks/A", "/blocks/B", "/blocks/C"}) ASSERT_TRUE(spy->Put(RawKey(k), "").ok());
  auto ds = Wrap(spy, NewKey("/blocks"));
  query::Query q;
  q.filters = {std::make_shared<OddFilter>()};
  q.orders = {std::make_shared<query::OrderByKey>()};
  q.offset = 1;
  query::ResultsPtr res;
  ASSERT_TRUE(ds->Query(q, &res).ok());
  EXPECT_TRUE(spy->seen[0].filters.empty());
  // The result alone would not prove this. Skipping one entry in the child drops A, and filtering
  // out B then also leaves C, so the offset sent down has to be checked directly.
  EXPECT_EQ(spy->seen[0].offset, 0);
  EXPECT_EQ(Collect(*res), (std::vector<std::string>{"/C"}));
}

// The query has no prefix of its own, so the wrapper asks the mount for /blocks, and the mount
// asks the store at that point for everything it holds, as "/". An empty prefix passed down
// unchanged would have reached the root store too.
TEST(TransformDatastoreTest, OverMountWithEmptyPrefix) {
  auto b = std::make_shared<Spy>();
  auto r = std::make_shared<Spy>();
  auto m = mount::New({{NewKey("/blocks"), b}, {NewKey("/"), r}});
  ASSERT_TRUE(m->Put(RawKey("/blocks/CIQA"), "x").ok());
  ASSERT_TRUE(m->Put(RawKey("/pins/P"), "y").ok());
  auto ds = Wrap(m, NewKey("/blocks"));
  query::Query q;
  q.keys_only = true;
  query::ResultsPtr res;
  ASSERT_TRUE(ds->Query(q, &res).ok());
  EXPECT_EQ(Collect(*res), (std::vector<std::string>{"/CIQA"}));
  ASSERT_EQ(b->seen.size(), 1u);
  EXPECT_EQ(b->seen[0].prefix, "/");
  EXPECT_TRUE(r->seen.empty());
}

}  // namespace
}  // namespace nolt::keytransform
