#include "base/filepath.h"

#include <gtest/gtest.h>

namespace nolt {
namespace {

TEST(FilepathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},    {"./a/./b", "a/b"},
      {"a/../b", "b"},     {"a/..", "."},      {"/..", "/"},
      {"/../a", "/a"},     {"../a", "../a"},   {"../../a/..", "../.."},
      {"a/b/../../..", ".."}, {"/r/x/../y", "/r/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FilepathTest, DirName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/r/version", "/r"}, {"/r/", "/r"},  {"/version", "/"}, {"/", "/"},
      {"r/x", "r"},         {"version", "."}, {"", "."},       {"a//b", "a"},
      {"./a", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.in), c.want) << c.in;
}

// On the clean paths it is meant for, DirPart agrees with DirName.
TEST(FilepathTest, DirPartOfCleanPaths) {
  for (const char* in : {"/r/AB/X.data", "/r/version", "/version", "/", "r/x", "version", ""}) {
    EXPECT_EQ(DirPart(in), DirName(in)) << in;
  }
}

TEST(FilepathTest, Join) {
  EXPECT_EQ(JoinPath("/r", "config"), "/r/config");
  EXPECT_EQ(JoinPath("/r/", "plugins"), "/r/plugins");
  EXPECT_EQ(JoinPath("r", "/abs"), "r/abs");
  EXPECT_EQ(JoinPath("", "x/"), "x");
  EXPECT_EQ(JoinPath("x", ""), "x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_FALSE(IsAbsPath("a"));
  EXPECT_FALSE(IsAbsPath(""));
}

}  // namespace
}  // namespace nolt
