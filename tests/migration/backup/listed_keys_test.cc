#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "migration/backup/listed_keys.h"
#include "migration/backup/line_reader.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

// Two different keys filed under one tag, found by trying names.
std::pair<std::string, std::string> KeysSharingATag() {
  std::unordered_map<uint64_t, std::string> seen;
  for (int i = 0;; i++) {
    std::string key = "/blocks/K" + std::to_string(i);
    auto [it, added] = seen.emplace(ListedKeys::TEST_Tag(key), key);
    if (!added) return {it->second, key};
  }
}

TEST(ListedKeysTest, ListsExactlyTheFilesCleanedLines) {
  testing::TempDir dir;
  // Line ends of both kinds, an empty line, lines that clean into keys, a
  // repeat, and a last line without its line end.
  dir.Write("cids", "/blocks/AB\n/blocks/CD\r\n\nblocks/EF\n/blocks//GH/\n/blocks/AB\n/blocks/IJ");
  ListedKeys listed;
  ASSERT_FALSE(listed.Load(dir.File("cids")));
  EXPECT_EQ(listed.lines(), 6u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/blocks/AB", true},  {"/blocks/CD", true},  {"/blocks/EF", true},
      {"/blocks/GH", true},  {"/blocks/IJ", true},
      // A prefix of a line, a line's prefix, a neighbour: not listed.
      {"/blocks/A", false},  {"/blocks/ABC", false}, {"/blocks", false},
      {"/blocks/CD\r", false}, {"/blocks/XY", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(listed.Contains(key), want) << key;
}

TEST(ListedKeysTest, KeysSharingATagAreToldApart) {
  const auto [a, b] = KeysSharingATag();
  testing::TempDir dir;
  dir.Write("one", a + "\n");
  dir.Write("both", b + "\n" + a + "\n");
  ListedKeys one, both;
  ASSERT_FALSE(one.Load(dir.File("one")));
  ASSERT_FALSE(both.Load(dir.File("both")));
  EXPECT_TRUE(one.Contains(a));
  EXPECT_FALSE(one.Contains(b)) << "a key whose tag only matches must not count as listed";
  EXPECT_TRUE(both.Contains(a));
  EXPECT_TRUE(both.Contains(b));
}

TEST(ListedKeysTest, MissingFileListsNothingAndLongLineFails) {
  testing::TempDir dir;
  ListedKeys listed;
  ASSERT_FALSE(listed.Load(dir.File("absent")));
  EXPECT_EQ(listed.size(), 0u);
  EXPECT_FALSE(listed.Contains("/blocks/AB"));

  dir.Write("long", "/blocks/AB\n/" + std::string(70000, 'A') + "\n");
  Error err = listed.Load(dir.File("long"));
  EXPECT_TRUE(Is(err, ErrLineTooLong)) << err.message();
  EXPECT_FALSE(listed.Contains("/blocks/AB"));
}

}  // namespace
}  // namespace nolt::migration
