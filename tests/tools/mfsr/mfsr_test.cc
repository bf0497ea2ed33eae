#include "tools/mfsr/mfsr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/faulty_filesystem.h"
#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace nolt::mfsr {
namespace {

namespace fs = std::filesystem;

using testutil::PathExists;
using testutil::ReadFileOrEmpty;
using testutil::WriteFileOrDie;

class MfsrTest : public testutil::TempDirTest {};

TEST(MfsrPathTest, VersionFile) {
  // Paths are cleaned as text: "/repo/./a/../b" loses "a/.." although no such directory exists. An
  // empty path gives a plain relative "version" here, yet Version and CheckVersion refuse it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/repo", "/repo/version"},
      {"/repo/", "/repo/version"},
      {"//repo//sub/", "/repo/sub/version"},
      {"/repo/./a/../b", "/repo/b/version"},
      {"repo", "repo/version"},
      {"", "version"},
  };
  for (const auto& [repo, want] : cases) EXPECT_EQ(RepoPath(repo).VersionFile(), want) << repo;
}

TEST(MfsrPathTest, TrimSpace) {
  // The literals are split before "11" because a hex escape takes in every hex digit that follows:
  // "\xa011" would be one escape, not a byte and two digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"11", "11"},
      {"11\n", "11"},
      {"11\r\n", "11"},
      {"  11  ", "11"},
      {"\t\v\f11\n\n", "11"},
      {"\xc2\xa0" "11\xe3\x80\x80", "11"},     // no-break space, ideographic space
      {"\xe2\x80\x8a" "11\xc2\x85", "11"},     // hair space, next line
      {"1 1", "1 1"},
      {"\xff" "11", "\xff" "11"},              // invalid bytes stay
      {"11\xc2", "11\xc2"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST_F(MfsrTest, ReadAndCheck) {
  struct Case {
    std::string content;
    std::string version;
    std::string check11;  // CheckVersion("11") error text
  };
  const std::vector<Case> cases = {
      {"11\n", "11", ""},
      {"11\r\n", "11", ""},
      {"  11  ", "11", ""},
      {"011", "011", "versions differ (expected: 11, actual:011)"},
      {"12\n", "12", "versions differ (expected: 11, actual:12)"},
      {"", "", "versions differ (expected: 11, actual:)"},
  };
  RepoPath repo(dir_);
  for (const Case& c : cases) {
    WriteFileOrDie(Path("version"), c.content);
    std::string v = "unset";
    EXPECT_TRUE(repo.Version(&v).ok());
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(repo.CheckVersion("11").message(), c.check11) << c.content;
  }
}

TEST_F(MfsrTest, Failures) {
  std::string v;
  EXPECT_EQ(RepoPath("").Version(&v).message(), "invalid repo path \"\"");
  EXPECT_EQ(RepoPath("").CheckVersion("11").message(), "invalid repo path \"\"");

  Error err = RepoPath(dir_).CheckVersion("11");
  EXPECT_EQ(err.message(), "no version file in repo at " + dir_);
  EXPECT_TRUE(Is(err, ErrVersionFileNotFound));

  // A version "file" that cannot be read: the read's own failure.
  fs::create_directory(Path("version"));
  err = RepoPath(dir_).Version(&v);
  EXPECT_EQ(err.message(), "read " + Path("version") + ": is a directory");
  EXPECT_FALSE(Is(err, ErrVersionFileNotFound));
}

TEST_F(MfsrTest, WriteVersion) {
  RepoPath repo(dir_ + "/");
  ASSERT_TRUE(repo.WriteVersion("12").ok());
  EXPECT_EQ(ReadFileOrEmpty(Path("version")), "12\n");
  struct stat st;
  ASSERT_EQ(::stat(Path("version").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  ASSERT_TRUE(repo.WriteVersion("11").ok());
  EXPECT_EQ(ReadFileOrEmpty(Path("version")), "11\n");
  EXPECT_TRUE(repo.CheckVersion("11").ok());
  // Nothing but the version file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"version"});

  EXPECT_FALSE(RepoPath(Path("absent")).WriteVersion("12").ok());
  EXPECT_FALSE(PathExists(Path("absent")));
}

// The file is replaced, never emptied in place: whoever still reads the
// old file sees it whole, and at no moment does "version" lack content.
TEST_F(MfsrTest, WriteVersionReplacesTheFile) {
  WriteFileOrDie(Path("version"), "11\n");
  const int old = ::open(Path("version").c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(RepoPath(dir_).WriteVersion("12").ok());
  char buf[8] = {};
  EXPECT_EQ(::pread(old, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "11\n");
  ::close(old);
  EXPECT_EQ(ReadFileOrEmpty(Path("version")), "12\n");
}

// Each step of the write failing once: the caller learns which, and the
// file holds what that step implies (the old version before the rename,
// the new one after it).
TEST_F(MfsrTest, WriteVersionSaysWhichStepFailed) {
  struct Case {
    FsOp op;
    VersionStep step;
    const char* after;
  } cases[] = {
      {FsOp::kOpen, VersionStep::kTemporary, "11\n"},
      {FsOp::kWrite, VersionStep::kTemporary, "11\n"},
      {FsOp::kSync, VersionStep::kTemporary, "11\n"},
      {FsOp::kRename, VersionStep::kRename, "11\n"},
      {FsOp::kSyncDir, VersionStep::kSyncDir, "12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FsOpName(c.op));
    WriteFileOrDie(Path("version"), "11\n");
    FaultyFileSystem faulty;
    faulty.FailOn(c.op, "", EIO);
    VersionStep step = VersionStep::kTemporary;
    Error err = RepoPath(dir_, faulty).WriteVersion("12", &step);
    ASSERT_TRUE(err);
    EXPECT_EQ(faulty.Injected(c.op), 1);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(ReadFileOrEmpty(Path("version")), c.after);
  }
}

}  // namespace
}  // namespace nolt::mfsr
