#include "gc/visited_set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "format/dag_fixtures.h"

namespace nolt::gc {
namespace {

using namespace nolt::dagtest;

TEST(VisitedSetTest, ExactMembershipThroughGrowth) {
  // Enough members to grow the table many times and fill several arena
  // chunks; CIDs that share a multihash are distinct members.
  VisitedSet v;
  std::set<std::string> want;
  for (int i = 0; i < 60000; i++) {
    const Cid v1 = CidV1(cid::kDagProtobuf, std::to_string(i));
    const Cid v0 = CidV0(std::to_string(i));
    EXPECT_TRUE(v.Visit(v1.KeyString()));
    EXPECT_FALSE(v.Visit(v1.KeyString()));
    want.insert(v1.KeyString());
    if (i % 3 == 0) {
      EXPECT_TRUE(v.Visit(v0.KeyString()));
      want.insert(v0.KeyString());
    }
  }
  EXPECT_EQ(v.Len(), want.size());
  for (const std::string& k : want) EXPECT_TRUE(v.Has(k));
  EXPECT_FALSE(v.Has(CidV0("never").KeyString()));
  // A prefix or extension of a member is another member.
  const std::string some = *want.begin();
  EXPECT_FALSE(v.Has(some.substr(0, some.size() - 1)));
  EXPECT_TRUE(v.Visit(some + "x"));
}

TEST(VisitedSetTest, EmptyAndOversizedMembers) {
  VisitedSet v;
  EXPECT_TRUE(v.Visit(""));
  EXPECT_FALSE(v.Visit(""));
  // Longer than an arena chunk: stored in a chunk of its own, and members
  // after it still land in fresh space.
  const std::string huge(3 << 20, 'h');
  EXPECT_TRUE(v.Visit(huge));
  EXPECT_TRUE(v.Visit("after"));
  EXPECT_FALSE(v.Visit(huge));
  EXPECT_FALSE(v.Visit("after"));
  EXPECT_EQ(v.Len(), 3u);
}

}  // namespace
}  // namespace nolt::gc
