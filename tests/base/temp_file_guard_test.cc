#include "base/temp_file_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/filesystem.h"
#include "temp_dir.h"
#include "testutil/files.h"

namespace nolt {
namespace {

class TempFileGuardTest : public TempDirTest {
 protected:
  TempFileGuard Make(const std::string& name) {
    Fd fd;
    EXPECT_FALSE(fs_.CreateExclusive(Path(name), 0600, &fd));
    return TempFileGuard(fs_, std::move(fd), Path(name));
  }
  FileSystem& fs_ = PosixFileSystem();
};

// What stays on disk after the guard is gone, by what happened to it.
TEST_F(TempFileGuardTest, RemovesTheFileUnlessKept) {
  {
    TempFileGuard dropped = Make("dropped");
    ASSERT_FALSE(fs_.Write(dropped.fd(), "partial"));
    TempFileGuard closed = Make("closed");
    ASSERT_FALSE(closed.fd().Close());
    TempFileGuard kept = Make("kept");
    ASSERT_FALSE(kept.fd().Close());
    kept.Keep();
  }
  EXPECT_FALSE(testutil::PathExists(Path("dropped")));
  EXPECT_FALSE(testutil::PathExists(Path("closed")));
  EXPECT_TRUE(testutil::PathExists(Path("kept")));
}

// The file goes with the last holder only: a move hands it over, a
// move-assignment cleans up what the target held, and a vector's growth
// removes nothing.
TEST_F(TempFileGuardTest, MovesHandTheFileOver) {
  std::vector<TempFileGuard> files;
  for (const char* name : {"a", "b", "c"}) files.push_back(Make(name));
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(testutil::PathExists(Path(name)));
  TempFileGuard target = Make("target");
  target = std::move(files[0]);
  EXPECT_FALSE(testutil::PathExists(Path("target")));
  EXPECT_EQ(target.path(), Path("a"));
  EXPECT_TRUE(testutil::PathExists(Path("a")));
  files.clear();
  EXPECT_TRUE(testutil::PathExists(Path("a")));
  EXPECT_FALSE(testutil::PathExists(Path("b")));
  EXPECT_FALSE(testutil::PathExists(Path("c")));
}

}  // namespace
}  // namespace nolt
