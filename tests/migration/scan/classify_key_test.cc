/*
 * Runs ClassifyKey over a table of key strings, some built from real CIDs and some spelled by
 * hand, and compares the kind it reports for each.
 */
#include "migration/scan/classify_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "migration/blocks.h"

namespace nolt::migration {
namespace {

using testing::CidV0;
using testing::CidV1;
using testing::V11Key;

std::string Name(const Cid& c) { return std::string(V11Key(c).BaseNamespace()); }

TEST(ClassifyKeyTest, KindsOfNames) {
  const Cid v1 = CidV1("x"), v0 = CidV0("x");
  std::string lower = Name(v1);
  // Only the letter case changes, and the key must still count as version 1.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  struct Case {
    std::string key;
    KeyKind want;
  } cases[] = {
      {V11Key(v1).String(), KeyKind::kVersion1},
      {"/blocks/" + lower, KeyKind::kVersion1},
      {V11Key(v1, NewKey("/blocks/sub")).String(), KeyKind::kVersion1},
      {V11Key(v0).String(), KeyKind::kVersion0},
      {"/blocks/CIQ=", KeyKind::kNotACid},
      {"/blocks/AI", KeyKind::kNotACid},  // version 2
      {"/blocks", KeyKind::kNotACid},
      {"/", KeyKind::kNotACid},
      {V11Key(v1).String() + "AA", KeyKind::kNotACid},  // trailing bytes
  };
  // One buffer serves all rows, so a result must not depend on what an earlier call left in it.
  std::string scratch;
  for (const Case& c : cases) EXPECT_EQ(ClassifyKey(c.key, &scratch), c.want) << c.key;
}

}  // namespace
}  // namespace nolt::migration
