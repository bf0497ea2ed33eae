// End-to-end runs of the tool on generated repositories of the usual layout
// (flat-file blocks, LevelDB for the rest): forward and reverse, with the
// direct-rename path on and off and with one and eight workers. After each
// run every value must be under exactly the keys it must have, byte for
// byte, which nolt-checkrepo verifies from the generator's manifest.
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <memory>

#include <string>
#include <tuple>

#include "run_tool.h"

namespace nolt::e2e {
namespace {

const std::string kBuild = NOLT_BUILD_DIR;

std::string MakeRepo(const TempDir& dir, int blocks, int v12only, const std::string& extra = "") {
  const std::string repo = dir.path() + "/repo";
  std::vector<std::string> argv{kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks",
                                std::to_string(blocks), "-v12only", std::to_string(v12only),
                                "-filestore", "25", "-seed", "11"};
  if (!extra.empty()) argv.push_back(extra);
  Outcome o = RunProgram(argv);
  EXPECT_EQ(o.status, 0) << o.err;
  return repo;
}

Outcome Check(const std::string& repo, const std::string& state) {
  return RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-state", state});
}

int CountLines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class UsualLayoutTest : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(UsualLayoutTest, ForwardThenReverse) {
  const auto [fastpath, workers] = GetParam();
  TempDir dir;
  const std::string repo = MakeRepo(dir, 400, 30);
  const std::map<std::string, std::string> env{
      {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", fastpath ? "true" : "false"},
      {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", std::to_string(workers)}};

  Outcome fwd = RunTool({"-path", repo}, env);
  ASSERT_EQ(fwd.status, 0) << fwd.out << fwd.err;
  EXPECT_EQ(fwd.err, "");
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "12\n");
  EXPECT_FALSE(PathExists(repo + "/repo.lock"));
  EXPECT_TRUE(fwd.out.starts_with("applying 11-to-12 repo migration\n")) << fwd.out;
  EXPECT_TRUE(fwd.out.ends_with("updated version file\n")) << fwd.out;
  EXPECT_NE(fwd.out.find(" CIDv1 keys added to backup file for /blocks\n"), std::string::npos);
  EXPECT_NE(fwd.out.find(" CIDv1 keys added to backup file for /filestore\n"), std::string::npos);
  Outcome c = Check(repo, "12");
  EXPECT_EQ(c.status, 0) << c.out;

  // One backup line per version-1 key that was moved.
  const std::string backup = ReadFileOrEmpty(repo + "/11-to-12-cids.txt");
  const std::string manifest = ReadFileOrEmpty(repo + ".manifest");
  int v1 = 0;
  size_t pos = 0;
  while (pos < manifest.size()) {
    size_t end = manifest.find('\n', pos);
    std::string line = manifest.substr(pos, end - pos);
    pos = end + 1;
    // "<store> <v11> <v12> <sha> <version> <v12only> <reachable>"
    if (line.find(" 1 0 ") != std::string::npos) v1++;
  }
  EXPECT_EQ(CountLines(backup), v1);

  Outcome rev = RunTool({"-revert", "-path", repo}, env);
  ASSERT_EQ(rev.status, 0) << rev.out << rev.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
  EXPECT_TRUE(rev.out.starts_with("reverting 11-to-12 repo migration\n")) << rev.out;
  EXPECT_NE(rev.out.find("MFS Root: "), std::string::npos) << rev.out;
  EXPECT_TRUE(rev.out.ends_with("reverted version file to version 11\n")) << rev.out;
  EXPECT_FALSE(PathExists(repo + "/11-to-12-cids.txt"));
  EXPECT_EQ(ReadFileOrEmpty(repo + "/11-to-12-cids.txt.reverted"), backup);
  c = Check(repo, "reverted");
  EXPECT_EQ(c.status, 0) << c.out;

  // A second forward run starts a new backup file and settles again.
  Outcome again = RunTool({"-path", repo}, env);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "12\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, UsualLayoutTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 8)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "FastPath" : "Generic") +
                                  std::to_string(std::get<1>(info.param)) + "Workers";
                         });

TEST(UsualLayoutTest, MissingMfsRootIsReportedAndTheRunGoesOn) {
  TempDir dir;
  const std::string repo = dir.path() + "/repo";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "150", "-v12only",
                             "20", "-seed", "5", "-no-mfs"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(RunTool({"-path", repo}).status, 0);
  Outcome rev = RunTool({"-revert", "-path", repo});
  ASSERT_EQ(rev.status, 0) << rev.out << rev.err;
  EXPECT_NE(rev.out.find("ERROR: empty MFS root\n"), std::string::npos) << rev.out;
  EXPECT_EQ(rev.out.find("MFS Root: "), std::string::npos) << rev.out;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
  // Without a file-tree root the pins are not visited either, so only the
  // keys of the backup file come back (the manifest marks nothing else).
  Outcome c = Check(repo, "reverted");
  EXPECT_EQ(c.status, 0) << c.out;
}

std::string PinMarker(const std::string& repo) {
  leveldb::DB* raw = nullptr;
  leveldb::Options o;
  EXPECT_TRUE(leveldb::DB::Open(o, repo + "/datastore", &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  std::string v;
  if (!db || !db->Get(leveldb::ReadOptions(), "/pins/state/dirty", &v).ok()) return "absent";
  return v;
}

TEST(UsualLayoutTest, DirtyPinStoreIsRepairedAndStillWalked) {
  TempDir dir;
  const std::string repo = dir.path() + "/repo";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "150", "-v12only",
                             "20", "-seed", "6", "-dirty-pins"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(PinMarker(repo), std::string(1, '\x01'));
  ASSERT_EQ(RunTool({"-path", repo}).status, 0);
  Outcome rev = RunTool({"-revert", "-path", repo});
  ASSERT_EQ(rev.status, 0) << rev.out << rev.err;
  EXPECT_EQ(PinMarker(repo), std::string(1, '\0'));
  // The pinned blocks added at version 12 got their old keys back.
  Outcome c = Check(repo, "reverted");
  EXPECT_EQ(c.status, 0) << c.out;
}

}  // namespace
}  // namespace nolt::e2e
