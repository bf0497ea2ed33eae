/*
 * Checks datastore keys as text: how they are cleaned, joined, split, ordered, generated and read
 * from JSON. NewKey cleans what it is given, while RawKey keeps the text and ends the process when
 * it is malformed, so the tests choose between them by whether cleaning is wanted. Most tests are
 * tables of input and expected text, and none depends on another.
 */
#include "datastore/key.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/filepath.h"

namespace nolt {
namespace {

// A missing leading slash is added, and ".." at the root stays at the root: in "a/../../b" the
// first ".." cancels a, the second has nothing left to remove, and the result is /b. A name that
// merely starts with dots, such as "..b", is kept.
TEST(KeyTest, NewKeyCleans) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"a", "/a"},           {"/a/", "/a"},       {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"}, {"/..", "/"},      {"/../..", "/"},     {"a/../../b", "/b"},
      {"/", "/"},          {"/blocks/CIQA", "/blocks/CIQA"},        {"./a", "/a"},
      {"/a/b/..", "/a"},   {"/a/..b", "/a/..b"},
  };
  for (const Case& c : cases) EXPECT_EQ(NewKey(c.in).String(), c.want) << c.in;
}

// The scan that lets clean text skip cleaning must agree with the full
// cleaner on every text.
TEST(KeyTest, CleanFastPathAgreesWithCleaner) {
  // The fixed seed makes a failure repeatable. With four characters and lengths from 0 to 8,
  // awkward runs such as "//", "/./" and "/.." come up often.
  std::mt19937 rng(7);
  const char alphabet[] = {'/', '.', 'a', 'b'};
  for (int i = 0; i < 20000; i++) {
    std::string s;
    const int n = static_cast<int>(rng() % 9);
    for (int j = 0; j < n; j++) s.push_back(alphabet[rng() % 4]);
    // The expected text needs the slash that NewKey adds, so "a/b" is cleaned as "/a/b". The test
    // for empty comes first because s[0] is read next.
    const std::string rooted = s.empty() || s[0] != '/' ? "/" + s : s;
    EXPECT_EQ(NewKey(s).String(), CleanPath(rooted)) << s;
  }
}

TEST(KeyTest, RawKeyKeepsText) {
  EXPECT_EQ(RawKey("").String(), "/");
  EXPECT_EQ(RawKey("/").String(), "/");
  EXPECT_EQ(RawKey("//a").String(), "//a");
  EXPECT_EQ(RawKey("/a/./b").String(), "/a/./b");
}

// A missing leading slash and a trailing slash both end the process with status 2. The root "/" is
// the exception that may end in a slash, as the test above shows.
TEST(KeyDeathTest, RawKeyRejectsBadText) {
  EXPECT_EXIT(RawKey("a"), testing::ExitedWithCode(2), "invalid datastore key: a");
  EXPECT_EXIT(RawKey("/a/"), testing::ExitedWithCode(2), "invalid datastore key: /a/");
}

TEST(KeyTest, ChildParentBase) {
  struct Case {
    const char* a;
    const char* b;
    const char* child;
  } children[] = {
      {"/", "/b", "/b"}, {"/a", "/", "/a"}, {"/blocks", "/CIQA", "/blocks/CIQA"}, {"/a/b", "/c/d", "/a/b/c/d"},
  };
  for (const auto& c : children) EXPECT_EQ(NewKey(c.a).Child(NewKey(c.b)).String(), c.child);

  // The root is its own parent and has an empty base name, so a loop that climbs with Parent()
  // must stop at "/" itself.
  struct PCase {
    const char* k;
    const char* parent;
    const char* base;
  } parents[] = {
      {"/blocks/CIQA", "/blocks", "CIQA"}, {"/blocks", "/", "blocks"}, {"/", "/", ""}, {"/a/b/c", "/a/b", "c"},
  };
  for (const auto& c : parents) {
    EXPECT_EQ(NewKey(c.k).Parent().String(), c.parent) << c.k;
    EXPECT_EQ(NewKey(c.k).BaseNamespace(), c.base) << c.k;
  }
}

// Order goes component by component, not byte by byte: /a/b comes before /a-c because "a" sorts
// before "a-c", although "-" is a smaller byte than "/". Ancestry also needs whole components, so
// /a is no ancestor of /ab, and no key is its own ancestor.
TEST(KeyTest, AncestryAndOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool ancestor;
    bool less;
  } cases[] = {
      {"/", "/x", true, true},     {"/", "/", false, false},    {"/a", "/a", false, false},
      {"/a", "/a/b", true, true},  {"/a", "/ab", false, true},  {"/a/b", "/a-c", false, true},
      {"/b", "/a/z", false, false}, {"/a/z", "/b", false, true}, {"/a/b", "/a", false, false},
  };
  for (const Case& c : cases) {
    Key a = RawKey(c.a), b = RawKey(c.b);
    EXPECT_EQ(a.IsAncestorOf(b), c.ancestor) << c.a << " " << c.b;
    EXPECT_EQ(b.IsDescendantOf(a), c.ancestor) << c.a << " " << c.b;
    EXPECT_EQ(a.Less(b), c.less) << c.a << " < " << c.b;
  }
}

TEST(KeyTest, ElementsTypesAndDerivedKeys) {
  Key k = NewKey("/Comedy/Actor:John");
  EXPECT_EQ(k.Type(), "Actor");
  EXPECT_EQ(k.Name(), "John");
  EXPECT_EQ(k.Path().String(), "/Comedy/Actor");
  EXPECT_EQ(NewKey("/Comedy").Type(), "");
  EXPECT_EQ(NewKey("/Comedy").Name(), "Comedy");
  // The split is at the last colon, so the type may itself contain colons.
  EXPECT_EQ(NamespaceType("a:b:c"), "a:b");
  EXPECT_EQ(NamespaceValue("a:b:c"), "c");
  EXPECT_EQ(NewKey("/a/b/c").List(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(NewKey("/").List(), (std::vector<std::string>{""}));
  EXPECT_TRUE(NewKey("/a").IsTopLevel());
  EXPECT_TRUE(NewKey("/").IsTopLevel());
  EXPECT_FALSE(NewKey("/a/b").IsTopLevel());
  EXPECT_EQ(NewKey("/a/b/c").Reverse().String(), "/c/b/a");
  EXPECT_EQ(NewKey("/a").ChildString("b/../c").String(), "/a/c");
  EXPECT_EQ(NewKey("/a").Instance("x").String(), "/a:x");
  EXPECT_EQ(KeyWithNamespaces({"a", "b"}).String(), "/a/b");
}

TEST(KeyTest, RandomKeysAreUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string s = RandomKey().String();
    // The slash plus 32 hex digits without dashes. The version is the 13th digit, which the slash
    // moves to index 13.
    ASSERT_EQ(s.size(), 33u);
    EXPECT_EQ(s[13], '4');  // version nibble
    EXPECT_TRUE(seen.insert(s).second);
  }
}

TEST(KeyTest, Json) {
  EXPECT_EQ(NewKey("/a/b").MarshalJSON(), "\"/a/b\"");
  Key k;
  EXPECT_TRUE(k.UnmarshalJSON("\"a//b/\"").ok());
  EXPECT_EQ(k.String(), "/a/b");
  EXPECT_FALSE(k.UnmarshalJSON("12").ok());
  EXPECT_FALSE(k.UnmarshalJSON("\"unterminated").ok());
}

}  // namespace
}  // namespace nolt
