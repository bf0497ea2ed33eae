// The sweep through the tool: blocks stored only under their multihash keys
// (as if added at version 12) get their version-11 keys back in the reverse
// run when a recursive pin, a child of a pinned node or the file-tree root
// reaches them; direct pins are not walked; a dirty pin store is repaired.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "migration/shell.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::TempDir;

using testing::Outcome;
using testing::Shell;
using testing::kCheckRepo;
using testing::kMkRepo;
using testing::kTool;

// The value of `key` in the repository's LevelDB store, "<absent>" if none.
std::string LevelValue(const std::string& dbdir, const std::string& key) {
  leveldb::DB* raw = nullptr;
  leveldb::Options opts;
  if (!leveldb::DB::Open(opts, dbdir, &raw).ok()) return "<cannot open>";
  std::unique_ptr<leveldb::DB> db(raw);
  std::string v;
  if (!db->Get(leveldb::ReadOptions(), key, &v).ok()) return "<absent>";
  return v;
}

class SweepProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kMkRepo) || !std::filesystem::exists(kCheckRepo)) {
      GTEST_SKIP() << "the sample repository programs are not built";
    }
  }
};

TEST_F(SweepProgramTest, ReachableVersion12BlocksGetTheirOldKeysBack) {
  TempDir dir;
  const std::string repo = dir.File("repo");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 400 -v12only 120 -dirty-pins").status,
            0);
  Outcome fwd = Shell(dir, kTool + " -path " + repo);
  ASSERT_EQ(fwd.status, 0) << fwd.out << fwd.err;
  ASSERT_EQ(Shell(dir, kCheckRepo + " -dir " + repo + " -state 12").status, 0);

  Outcome rev = Shell(dir, kTool + " -revert -path " + repo);
  ASSERT_EQ(rev.status, 0) << rev.out << rev.err;
  EXPECT_NE(rev.out.find("\nMFS Root: b"), std::string::npos) << rev.out;
  EXPECT_EQ(rev.out.find("ERROR: "), std::string::npos) << rev.out;
  EXPECT_TRUE(rev.out.ends_with("reverted version file to version 11\n")) << rev.out;
  EXPECT_EQ(dir.Read("repo/version"), "11\n");
  // Every reachable block has both keys, an unreachable version-12 block
  // (below a direct pin, or nowhere) only its multihash key.
  Outcome check = Shell(dir, kCheckRepo + " -dir " + repo + " -state reverted");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(LevelValue(repo + "/datastore", "/pins/state/dirty"), std::string(1, '\0'));
}

TEST_F(SweepProgramTest, MissingFileTreeRootStillWritesVersion11) {
  TempDir dir;
  const std::string repo = dir.File("repo");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 100 -v12only 20 -no-mfs").status, 0);
  ASSERT_EQ(Shell(dir, kTool + " -path " + repo).status, 0);
  Outcome rev = Shell(dir, kTool + " -revert -path " + repo);
  ASSERT_EQ(rev.status, 0) << rev.out << rev.err;
  // The pins are still walked, and nothing else is reported.
  EXPECT_NE(rev.out.find("\nERROR: empty MFS root\n"), std::string::npos) << rev.out;
  EXPECT_EQ(rev.out.find("key not found"), std::string::npos) << rev.out;
  EXPECT_EQ(dir.Read("repo/version"), "11\n");
  EXPECT_TRUE(dir.Exists("repo/11-to-12-cids.txt.reverted"));
}

TEST_F(SweepProgramTest, UndecodableFileTreeRootKeepsVersion12UntilAllowed) {
  TempDir dir;
  const std::string repo = dir.File("repo");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 200 -v12only 40").status, 0);
  ASSERT_EQ(Shell(dir, kTool + " -path " + repo).status, 0);
  // Overwrite the file-tree root's block with bytes that do not decode.
  const std::string root_bytes = LevelValue(repo + "/datastore", "/local/filesroot");
  const Cid root = Cid::FromBinary(root_bytes);
  const std::string name = MultihashToDsKey(root.HashView()).String().substr(1) + ".data";
  std::string path;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/blocks")) {
    if (e.path().filename() == name) path = e.path().string();
  }
  ASSERT_FALSE(path.empty()) << name;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "\x0a\x05" "ab";  // a Data field that runs past the end
    ASSERT_TRUE(f.good());
  }

  Outcome rev = Shell(dir, kTool + " -revert -path " + repo);
  EXPECT_EQ(rev.status, 1) << rev.out << rev.err;
  EXPECT_NE(rev.out.find("ERROR: could not retrieve links for " + root.String() + ": "),
            std::string::npos)
      << rev.out;
  EXPECT_EQ(dir.Read("repo/version"), "12\n");
  EXPECT_TRUE(dir.Exists("repo/11-to-12-cids.txt"));

  // The operator accepts the loss: the run completes, after the same line.
  Outcome allowed =
      Shell(dir, "NOLT_FS_MIGRATION_11_TO_12_ALLOW_INCOMPLETE_SWEEP=true " + kTool +
                     " -revert -path " + repo);
  EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  EXPECT_NE(allowed.out.find("ERROR: could not retrieve links for " + root.String() + ": "),
            std::string::npos)
      << allowed.out;
  EXPECT_EQ(dir.Read("repo/version"), "11\n");
  EXPECT_TRUE(dir.Exists("repo/11-to-12-cids.txt.reverted"));
}

}  // namespace
}  // namespace nolt::migration
