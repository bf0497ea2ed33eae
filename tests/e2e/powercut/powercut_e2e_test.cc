// Power cuts, end to end: the tool runs under strace, and the trace of its
// file system calls must follow the order rules of durability_checker.h on
// every path: the direct path's links with one and eight workers, the generic
// workers over the flat-file store with its sync on and off, keys in
// LevelDB, and the reverse run. Skipped where strace cannot trace.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "durability_checker.h"
#include "e2e/run_tool.h"

namespace nolt::e2e {
namespace {

using powercut::CheckerOptions;
using powercut::DurabilityChecker;

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";
// Every call that names a file, every call that writes through a
// descriptor, and the sync family.
const std::string kTraced =
    "trace=%file,write,pwrite64,writev,pwritev,pwritev2,ftruncate,fallocate,copy_file_range,"
    "sendfile,fsync,fdatasync,syncfs,sync,sync_file_range";

bool CanTrace() {
  static const bool ok =
      PathExists(kStrace) && RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
  return ok;
}





struct PathCase {
  std::string name;
  bool revert;
  bool fastpath;
  int workers;
  bool flatfs_sync;
  int blocks;
  int filestore;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PowerCutTest : public ::testing::TestWithParam<PathCase> {};

// The flat-file names of each block's two keys, from the manifest.
std::map<std::string, std::string> BlockPairs(const std::string& repo) {
  std::map<std::string, std::string> pairs;
  std::istringstream in(ReadFileOrEmpty(repo + ".manifest"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string store, v11, v12;
    ls >> store >> v11 >> v12;
    if (store != "blocks" || v11 == v12) continue;
    pairs[v11.substr(8) + ".data"] = v12.substr(8) + ".data";
  }
  return pairs;
}

void TurnFlatfsSyncOff(const std::string& repo) {
  std::string config = ReadFileOrEmpty(repo + "/config");
  const std::string on = "\"sync\": true";
  const size_t at = config.find(on);
  ASSERT_NE(at, std::string::npos);
  config.replace(at, on.size(), "\"sync\": false");
  WriteFileOrDie(repo + "/config", config);
}

TEST_P(PowerCutTest, TraceFollowsTheOrderRules) {
  const PathCase& c = GetParam();
  if (!CanTrace()) GTEST_SKIP() << kStrace << " is missing or may not trace here";
  TempDir dir;
  const std::string repo = dir.path() + "/repo";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", std::to_string(c.blocks),
                             "-v12only", "20", "-filestore", std::to_string(c.filestore), "-seed", "21"});
  ASSERT_EQ(made.status, 0) << made.err;
  if (!c.flatfs_sync) TurnFlatfsSyncOff(repo);
  const std::map<std::string, std::string> env{
      {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", c.fastpath ? "true" : "false"},
      {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", std::to_string(c.workers)}};
  if (c.revert) {
    Outcome forward = RunTool({"-path", repo}, env);
    ASSERT_EQ(forward.status, 0) << forward.out << forward.err;
  }

  CheckerOptions options;
  options.repo = repo;
  options.reverse = c.revert;
  options.pairs = BlockPairs(repo);
  DurabilityChecker checker(options);
  checker.SnapshotRepository();

  const std::string trace = dir.path() + "/trace";
  std::vector<std::string> argv{kStrace, "-f", "-qq", "-yy", "-s", "0", "-o", trace, "-e", kTraced,
                                NOLT_BINARY};
  if (c.revert) argv.push_back("-revert");
  argv.insert(argv.end(), {"-path", repo});
  Outcome run = RunProgram(argv, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Outcome check = RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-state", c.revert ? "reverted" : "12"});
  EXPECT_EQ(check.status, 0) << check.out;

  std::ifstream in(trace);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); lines++) checker.Feed(line);
  checker.Finish();
  ASSERT_GT(lines, 100u) << "the trace is too short to show anything";
  EXPECT_TRUE(checker.violations().empty()) << checker.Summary();
  // The trace shows the calls the rules are about.
  const powercut::CheckerStats& seen = checker.stats();
  EXPECT_EQ(seen.version_writes, 1u);
  EXPECT_GT(seen.block_changes, 0u);
  // Forward, on either path, old names are removed: the copy-before-delete
  // rule must have been applied to them.
  if (!c.revert) {
    EXPECT_GT(seen.deletes_checked, 0u);
  }
  if (c.revert) {
    EXPECT_EQ(seen.backup_reverted, 1u);
  }
}

// The forward run on the direct path moves its blocks in two passes: every
// block file gets its new name, one syncfs makes them all durable, every
// old name is removed, one more syncfs makes that durable, and only then
// is the version written; no other syncfs in between. Read off the order
// in which the calls started, with one and with four workers.
TEST(DirectPassesTest, LinksThenSyncfsThenUnlinksThenSyncfsThenVersion) {
  if (!CanTrace()) GTEST_SKIP() << kStrace << " is missing or may not trace here";
  for (int workers : {1, 4}) {
    TempDir dir;
    const std::string repo = dir.path() + "/repo";
    Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "200",
                               "-v12only", "20", "-filestore", "20", "-seed", "21"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string trace = dir.path() + "/trace";
    Outcome run = RunProgram({kStrace, "-f", "-qq", "-o", trace, "-e",
                              "trace=link,linkat,unlink,unlinkat,syncfs,rename,renameat,renameat2",
                              NOLT_BINARY, "-path", repo},
                             {{"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", std::to_string(workers)}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // One letter per call as it started: L and U for a block file's link
    // and unlink, S for a syncfs, V for the rename of the version file;
    // runs of one letter shown once.
    std::string order;
    size_t unlinks = 0;
    const std::string text = ReadFileOrEmpty(trace);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("resumed>") != std::string::npos) continue;
      const size_t space = line.find(' ');
      const size_t paren = line.find('(');
      if (space == std::string::npos || paren == std::string::npos) continue;
      const size_t name = line.find_first_not_of(' ', space);
      const std::string call = line.substr(name, paren - name);
      const bool block = line.find(repo + "/blocks/") != std::string::npos &&
                         line.find(".data\"") != std::string::npos;
      char c = 0;
      if (call == "syncfs") c = 'S';
      if (block && (call == "link" || call == "linkat")) c = 'L';
      if (block && (call == "unlink" || call == "unlinkat")) c = 'U', unlinks++;
      if (call.starts_with("rename") && line.find("/version\"") != std::string::npos) c = 'V';
      if (c != 0 && (order.empty() || order.back() != c)) order.push_back(c);
    }
    EXPECT_EQ(order, "LSUSV") << workers << " workers\n" << text.substr(0, 3000);
    // One unlink for each block the backup file lists.
    size_t listed = 0;
    std::istringstream backup(ReadFileOrEmpty(repo + "/11-to-12-cids.txt"));
    for (std::string line; std::getline(backup, line);) listed += line.starts_with("/blocks/");
    EXPECT_GT(listed, 100u);
    EXPECT_EQ(unlinks, listed) << workers << " workers";
    Outcome check = RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-state", "12"});
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

const PathCase kPaths[] = {
    {"DirectLinksOneWorker", false, true, 1, true, 200, 20},
    {"DirectLinksEightWorkers", false, true, 8, true, 200, 20},
    {"GenericFlatfsSyncOn", false, false, 4, true, 150, 20},
    {"GenericFlatfsSyncOff", false, false, 4, false, 150, 20},
    {"LevelDbKeys", false, false, 2, true, 10, 300},
    {"Reverse", true, false, 4, true, 150, 20},
    {"ReverseFlatfsSyncOff", true, false, 1, false, 150, 20},
};

INSTANTIATE_TEST_SUITE_P(Paths, PowerCutTest, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt::e2e
