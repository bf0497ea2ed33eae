#include "migration/move/block_mover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/faulty_filesystem.h"
#include "base/os_error.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One block file moved between two shard directories, from each starting
// state the direct path meets.
TEST(MoveBlockFileTest, EndsWithTheFileUnderItsNewNameOnly) {
  struct Case {
    const char* name;
    // What is there before: the old file, a new-name file (none, the
    // same inode, other bytes), the target directory.
    bool old_there;
    const char* target;  // "", "same", "other"
    bool dir_there;
    int link_errno;  // injected on link, 0 for none
    bool want_ok;
    bool want_missing;
    int sync_errno = 0;  // injected on the directory syncs
  } cases[] = {
      {"plain", true, "", true, 0, true, false},
      {"target directory made", true, "", false, 0, true, false},
      {"cut between link and unlink", true, "same", true, 0, true, false},
      {"other file at the new name", true, "other", true, 0, true, false},
      {"links refused", true, "", false, EPERM, true, false},
      {"links refused, target taken", true, "other", true, EMLINK, true, false},
      {"source missing", false, "", true, 0, false, true},
      {"link fails", true, "", true, EIO, false, false},
      // A failed barrier is final: the old name stays, nothing is retried.
      {"directory sync fails", true, "", true, 0, false, false, EIO},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string from_dir = dir.File("AB"), to_dir = dir.File("CD");
    const std::string from = from_dir + "/X.data", to = to_dir + "/Y.data";
    fs::create_directories(from_dir);
    if (c.dir_there) fs::create_directories(to_dir);
    if (c.old_there) std::ofstream(from, std::ios::binary) << "the block";
    const ino_t inode = Inode(from);
    if (std::string(c.target) == "same") {
      ASSERT_EQ(::link(from.c_str(), to.c_str()), 0);
    }
    if (std::string(c.target) == "other") std::ofstream(to, std::ios::binary) << "stale";
    FaultyFileSystem faulty;
    if (c.link_errno != 0) faulty.FailOn(FsOp::kLink, "", c.link_errno, 1, -1);
    if (c.sync_errno != 0) faulty.FailOn(FsOp::kSyncDir, "", c.sync_errno);

    Error err = MoveBlockFile(faulty, from, to, to_dir);
    EXPECT_EQ(err.ok(), c.want_ok) << c.name << ": " << err.message();
    EXPECT_EQ(Is(err, ErrNotExist), c.want_missing) << c.name << ": " << err.message();
    if (c.want_ok) {
      EXPECT_FALSE(fs::exists(from)) << c.name;
      EXPECT_EQ(Inode(to), inode) << c.name;
      // Durable before it returns: the new name's directory synced before
      // the old name went, and the old name's directory after.
      const auto calls = faulty.Calls();
      size_t synced_to = calls.size(), removed = calls.size(), synced_from = calls.size();
      for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].op == FsOp::kSyncDir && calls[i].path == to_dir && synced_to == calls.size()) synced_to = i;
        if (calls[i].op == FsOp::kRemove || calls[i].op == FsOp::kRename) removed = std::min(removed, i);
        if (calls[i].op == FsOp::kSyncDir && calls[i].path == from_dir) synced_from = i;
      }
      EXPECT_LT(synced_from, calls.size()) << c.name;
      EXPECT_GT(synced_from, removed) << c.name;
      if (c.link_errno == 0 && std::string(c.target) != "other") {
        EXPECT_LT(synced_to, removed) << c.name;
      }
    } else {
      EXPECT_EQ(fs::exists(from), c.old_there) << c.name;
      EXPECT_EQ(fs::exists(to), c.sync_errno != 0) << c.name;
      EXPECT_EQ(Is(err, ErrSyncFailed), c.sync_errno != 0) << c.name << ": " << err.message();
      EXPECT_EQ(faulty.Paths(FsOp::kRemove).size(), 0u) << c.name;
      EXPECT_LE(faulty.Paths(FsOp::kSyncDir).size(), 1u) << c.name << ": a barrier tried again";
    }
  }
}

}  // namespace
}  // namespace nolt::migration
