#include "../../../apps/common/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sample {
namespace {

TEST(ManifestTest, ReadsEveryLine) {
  std::istringstream in(
      "blocks /blocks/A /blocks/B aa 1 0 1\n"
      "filestore /filestore/C /filestore/C bb 0 1 0\n");
  const std::vector<ManifestEntry> entries = ReadManifest(in);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].store, "blocks");
  EXPECT_EQ(entries[0].v11, "/blocks/A");
  EXPECT_EQ(entries[0].v12, "/blocks/B");
  EXPECT_EQ(entries[0].sha, "aa");
  EXPECT_EQ(entries[0].version, 1);
  EXPECT_FALSE(entries[0].v12only);
  EXPECT_TRUE(entries[0].reachable);
  EXPECT_EQ(entries[1].version, 0);
  EXPECT_TRUE(entries[1].v12only);
  EXPECT_FALSE(entries[1].reachable);
}

// One value of each kind: a v1 block (A under 11, B under 12), a block
// stored only under its 12 key and unreachable (C, D), one reachable (E,
// F), and a key the same at both versions (G).
const std::vector<ManifestEntry> kEntries = {
    {"blocks", "/blocks/A", "/blocks/B", "h1", 1, false, false},
    {"blocks", "/blocks/C", "/blocks/D", "h2", 1, true, false},
    {"blocks", "/blocks/E", "/blocks/F", "h3", 1, true, true},
    {"blocks", "/blocks/G", "/blocks/G", "h4", 0, false, false},
};

TEST(ManifestTest, ChecksWhatEachStateRequires) {
  using Present = std::map<std::string, std::string>;
  struct Case {
    std::string name, state;
    Present present;
    std::string problems;  // one per line
    long lost;
  };
  const Present v11 = {{"/blocks/A", "h1"}, {"/blocks/D", "h2"}, {"/blocks/F", "h3"},
                       {"/blocks/G", "h4"}};
  const Present v12 = {{"/blocks/B", "h1"}, {"/blocks/D", "h2"}, {"/blocks/F", "h3"},
                       {"/blocks/G", "h4"}};
  // Reverted: the new keys stay, and the old ones come back for every
  // value that had one, except an unreachable block stored only under its
  // new key.
  const Present reverted = {{"/blocks/A", "h1"}, {"/blocks/B", "h1"}, {"/blocks/D", "h2"},
                            {"/blocks/E", "h3"}, {"/blocks/F", "h3"}, {"/blocks/G", "h4"}};
  Present corrupt = v12;
  corrupt["/blocks/B"] = "bad";
  Present extra = v12;
  extra["/blocks/A"] = "h1";
  extra["/blocks/Z"] = "zz";
  Present half = v11;
  half["/blocks/B"] = "h1";
  const std::vector<Case> cases = {
      {"settled 11", "11", v11, "", 0},
      {"settled 12", "12", v12, "", 0},
      {"settled reverted", "reverted", reverted, "", 0},
      {"11 taken for 12", "12", v11, "unexpected key /blocks/A\nmissing key /blocks/B\n", 0},
      {"reverted missing a swept key", "reverted", v12,
       "missing key /blocks/A\nmissing key /blocks/E\n", 0},
      {"corrupt and so lost", "12", corrupt,
       "corrupt value under /blocks/B\nlost: /blocks/A (/blocks/B)\n", 1},
      {"extra and unknown keys", "12", extra, "unexpected key /blocks/A\nunknown key /blocks/Z\n",
       0},
      {"any state takes both keys", "any", half, "", 0},
      {"any state still wants a copy", "any", {},
       "lost: /blocks/A (/blocks/B)\nlost: /blocks/C (/blocks/D)\nlost: /blocks/E (/blocks/F)\n"
       "lost: /blocks/G (/blocks/G)\n",
       4},
  };
  for (const Case& c : cases) {
    std::string problems;
    const ManifestOutcome out = CheckAgainstManifest(
        kEntries, c.present, c.state, [&](const std::string& text) { problems += text + "\n"; });
    EXPECT_EQ(problems, c.problems) << c.name;
    EXPECT_EQ(out.problems, std::count(c.problems.begin(), c.problems.end(), '\n')) << c.name;
    EXPECT_EQ(out.lost, c.lost) << c.name;
  }
}

}  // namespace
}  // namespace sample
