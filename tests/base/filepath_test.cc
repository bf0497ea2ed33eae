/*
 * Checks the lexical path helpers against tables of inputs and expected results, then AbsPath,
 * which also depends on the process's working directory. The tables use plain strings and touch no
 * files. The AbsPath tests run inside a fixture that moves the process into a temporary directory
 * and back, because the working directory is shared by the whole process.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/os_error.h"
#include "temp_dir.h"

namespace nolt {
namespace {

// A ".." removes the name before it, is dropped at the root, and stays when no name is left to
// remove: "a/b/../../.." loses b, then a, and keeps the last "..".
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
  // An absolute second part is still placed below the first; ResolvePath is the one that lets an
  // absolute path win.
  EXPECT_EQ(JoinPath("r", "/abs"), "r/abs");
  EXPECT_EQ(JoinPath("", "x/"), "x");
  EXPECT_EQ(JoinPath("x", ""), "x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_FALSE(IsAbsPath("a"));
  EXPECT_FALSE(IsAbsPath(""));
}

TEST(FilepathTest, ResolveTakesRelativePathsBelowTheDirectory) {
  struct Case {
    const char* dir;
    const char* path;
    const char* want;
  } cases[] = {
      {"/r", "blocks", "/r/blocks"},
      {"/r/", "./datastore/", "/r/datastore"},
      {"/r//x/..", "a//b", "/r/a/b"},
      {"/r", "../elsewhere", "/elsewhere"},
      {"r", "blocks", "r/blocks"},
      {"/r", "", "/r"},
      {"/r", "/abs/store", "/abs/store"},
      {"/r", "/abs//store/", "/abs//store/"},  // absolute: as configured
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePath(c.dir, c.path), c.want) << c.dir << " + " << c.path;
  }
}

// Changes the working directory for the test and restores it afterwards.
class AbsPathTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_NE(::getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Read back from the system rather than taken from dir_, so a symbolic link within dir_ cannot
    // make the expected paths differ from what AbsPath sees.
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
  }
  void TearDown() override {
    // Leave the temporary directory before the base class's TearDown runs, so that later tests do
    // not start in it.
    ASSERT_EQ(::chdir(saved_), 0);
    TempDirTest::TearDown();
  }

  char saved_[PATH_MAX];
  char cwd_[PATH_MAX];
};

TEST_F(AbsPathTest, JoinsTheWorkingDirectoryAndCleans) {
  const std::string cwd = cwd_;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"r.json", cwd + "/r.json"},
      {"./a//b/../c/", cwd + "/a/c"},
      {"..", CleanPath(cwd + "/..")},
      {"", cwd},
      {"/abs//x/./y/..", "/abs/x"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    // The old text must be replaced, even for the empty input, which gives the working directory
    // itself.
    std::string out = "stale";
    ASSERT_FALSE(AbsPath(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST_F(AbsPathTest, AVanishedWorkingDirectoryIsAnError) {
  ASSERT_EQ(::mkdir(Path("gone").c_str(), 0755), 0);
  ASSERT_EQ(::chdir(Path("gone").c_str()), 0);
  // The process stays in the removed directory, where getcwd fails with ENOENT. TearDown can still
  // leave it, since saved_ is an absolute path.
  ASSERT_EQ(::rmdir(Path("gone").c_str()), 0);
  std::string out = "stale";
  Error err = AbsPath("r.json", &out);
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_EQ(err.message(), "getwd .: no such file or directory");
  EXPECT_EQ(out, "stale");
  // An absolute path needs no working directory.
  EXPECT_FALSE(AbsPath("/r/x", &out));
  EXPECT_EQ(out, "/r/x");
}

}  // namespace
}  // namespace nolt
