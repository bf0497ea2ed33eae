// The engine's renames are durable before the library goes on, and the
// store's directory checks go through the seam.
#include "stores/badgerds/fs_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/faulty_filesystem.h"
#include "stores/badgerds/engine.h"
#include "stores/flatfs/testdir.h"

namespace nolt::badgerds {
namespace {

class DurableRenameTest : public flatfs::TestDir {
 protected:
  Error Open(FaultyFileSystem& faulty, std::unique_ptr<Engine>* out) {
    EngineOptions o;
    o.fs = &faulty;
    return Engine::Open(Path("db"), o, nullptr, out);
  }
};

// Creating a database renames a temporary file to CURRENT: the directory
// sync follows through the seam, and a failed sync fails the open.
TEST_F(DurableRenameTest, CurrentIsSyncedAfterItsRename) {
  {
    FaultyFileSystem faulty;
    std::unique_ptr<Engine> e;
    ASSERT_FALSE(Open(faulty, &e));
    ASSERT_FALSE(e->Close());
    const std::vector<FsCall> calls = faulty.Calls();
    // The seam sees the directory checks and the sync after the rename.
    bool synced = false;
    for (const FsCall& c : calls) synced |= c.op == FsOp::kSyncDir && c.path == Path("db");
    EXPECT_TRUE(synced);
  }
  std::filesystem::remove_all(Path("db"));
  FaultyFileSystem faulty;
  faulty.FailOn(FsOp::kSyncDir, Path("db"), EIO, 1, -1);
  std::unique_ptr<Engine> e;
  Error err = Open(faulty, &e);
  EXPECT_TRUE(err) << "a failed sync after the rename of CURRENT went unnoticed";
  EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
}

// A missing store and an unreadable directory are reported through the
// seam's errors, not taken for an empty store.
TEST_F(DurableRenameTest, DirectoryChecksGoThroughTheSeam) {
  FaultyFileSystem faulty;
  EngineOptions o;
  o.fs = &faulty;
  o.existing_only = true;
  std::unique_ptr<Engine> e;
  Error err = Engine::Open(Path("absent"), o, nullptr, &e);
  EXPECT_NE(err.message().find("does not exist"), std::string::npos) << err.message();
  EXPECT_FALSE(faulty.Paths(FsOp::kStat).empty());

  std::filesystem::create_directories(Path("foreign"));
  WriteFile(Path("foreign/x"), "x");
  faulty.FailOn(FsOp::kReadDir, "foreign", EIO);
  o.existing_only = false;
  err = Engine::Open(Path("foreign"), o, nullptr, &e);
  EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace nolt::badgerds
