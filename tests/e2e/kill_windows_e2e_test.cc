// Kill windows, end to end: the tool runs under strace, which kills it with
// SIGKILL when it reaches a chosen system call, so that each case stops the
// run at one exact moment (the lock just claimed, the backup file cut in the
// middle of a line, between the scan and the replay, the first shard
// directory just made, in the middle of the direct path's links and of its
// removals of the old names, between
// the syncs and the deletes, in the sweep, between writing
// the version and renaming the backup file). After the kill no value may be
// lost, a rerun must finish the run, and the opposite run must then work too.
// Skipped where strace is not installed or may not trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace nolt::e2e {
namespace {

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";
const std::string kBackup = "11-to-12-cids.txt";

struct Window {
  std::string name;
  bool revert;
  bool fastpath;
  int workers;
  std::string syscall;
  // Which call kills: counted per thread, and only among the calls on
  // `path` (relative to the repository) when that is set. 0 for the reverse
  // run's sweep: one past the backup file's lines.
  int when;
  std::string path;
  // Blocks in the repository.
  int blocks = 200;
  // Count only the calls on the shard directories that the run makes (those
  // of version-12 names that are not there before it) instead of `path`.
  bool new_shards = false;
};

void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

const Window kWindows[] = {
    // The process's first write is its first console line, the second the
    // lock's owner record.
    {"LockJustClaimed", false, true, 1, "write", 2, ""},
    // The second flush of the scan's 1 MiB buffer never happens: the file
    // ends inside a line. The repository is made big enough to fill it.
    {"BackupLineCut", false, true, 1, "write", 2, kBackup, 25000},
    {"ScanDoneReplayNotStarted", false, true, 4, "fdatasync", 1, kBackup},
    // The second new shard directory is never made: the first one is, and
    // the block that needed it is linked in, its old name not yet removed.
    {"FastPathFirstShardDirJustMade", false, true, 1, "mkdir", 2, "", 200, true},
    {"FastPathMidLinks", false, true, 3, "link", 40, ""},
    // The second pass: every block is linked and durable, some old names
    // are removed.
    {"FastPathMidUnlinks", false, true, 3, "unlink", 30, ""},
    {"GenericBetweenPutsAndSync", false, false, 1, "rename", 30, ""},
    {"GenericBetweenSyncAndDeletes", false, false, 2, "unlink", 1, ""},
    {"ReverseMidReplay", true, false, 1, "rename", 60, ""},
    // The generic workers commit their copies in batches, after the sweep
    // here: the kill comes in the middle of the commit that follows it.
    {"ReverseInTheSweep", true, false, 1, "rename", 100, ""},
    {"ReverseVersionWrittenBackupNotRenamed", true, false, 4, "rename", 1, kBackup},
};

Outcome Check(const std::string& repo, const std::string& state) {
  return RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-state", state});
}

int CountLines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class KillWindowTest : public ::testing::TestWithParam<Window> {};

TEST_P(KillWindowTest, RerunFinishesAndNothingIsLost) {
  const Window& w = GetParam();
  if (!PathExists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  // Some sandboxes forbid tracing; the cases need it.
  static const bool can_trace = RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
  if (!can_trace) GTEST_SKIP() << kStrace << " cannot trace here";
  TempDir dir;
  const std::string repo = dir.path() + "/repo";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", std::to_string(w.blocks), "-v12only",
                             "30", "-filestore", "20", "-seed", "13"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::map<std::string, std::string> env{
      {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", w.fastpath ? "true" : "false"},
      {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", std::to_string(w.workers)}};
  if (w.revert) {
    ASSERT_EQ(RunTool({"-path", repo}, env).status, 0);
  }

  const std::vector<std::string> run =
      w.revert ? std::vector<std::string>{"-revert", "-path", repo}
               : std::vector<std::string>{"-path", repo};
  const std::vector<std::string> opposite =
      w.revert ? std::vector<std::string>{"-path", repo}
               : std::vector<std::string>{"-revert", "-path", repo};
  const int when = w.when > 0 ? w.when : CountLines(ReadFileOrEmpty(repo + "/" + kBackup)) + 1;
  std::vector<std::string> argv{kStrace, "-f", "-qq", "-o", "/dev/null"};
  if (!w.path.empty()) argv.insert(argv.end(), {"-P", repo + "/" + w.path});
  std::set<std::string> new_shards;
  if (w.new_shards) {
    std::istringstream manifest(ReadFileOrEmpty(repo + ".manifest"));
    for (std::string line; std::getline(manifest, line);) {
      std::istringstream ls(line);
      std::string store, v11, v12;
      ls >> store >> v11 >> v12;
      if (store != "blocks" || v11 == v12) continue;
      const std::string shard = repo + "/blocks/" + v12.substr(v12.size() - 3, 2);
      if (!PathExists(shard)) new_shards.insert(shard);
    }
    ASSERT_GE(new_shards.size(), 2u);
    for (const std::string& d : new_shards) argv.insert(argv.end(), {"-P", d});
  }
  argv.insert(argv.end(), {"-e", "trace=" + w.syscall, "-e",
                           "inject=" + w.syscall + ":signal=SIGKILL:when=" + std::to_string(when),
                           kBuild + "/nolt-11-to-12"});
  argv.insert(argv.end(), run.begin(), run.end());
  Outcome killed = RunProgram(argv, env);
  // Otherwise the case no longer reaches its window.
  ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
  if (w.new_shards) {
    size_t made_now = 0;
    for (const std::string& d : new_shards) made_now += PathExists(d) ? 1 : 0;
    ASSERT_EQ(made_now, static_cast<size_t>(w.when - 1)) << "killed elsewhere than its window";
  }

  Outcome c = Check(repo, "any");
  EXPECT_EQ(c.status, 0) << c.out;
  const std::string want = w.revert ? "11\n" : "12\n";
  if (ReadFileOrEmpty(repo + "/version") != want) {
    Outcome rerun = RunTool(run, env);
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  }
  c = Check(repo, w.revert ? "reverted" : "12");
  EXPECT_EQ(c.status, 0) << c.out;

  // The opposite run starts from what the killed run and its rerun left.
  Outcome back = RunTool(opposite, env);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  c = Check(repo, w.revert ? "12" : "reverted");
  EXPECT_EQ(c.status, 0) << c.out;
}

// A reverse run replaces a version-11 name taken by other bytes through a
// temporary name ("put-migration-N") in the shard directory. Killed while
// one exists, the run leaves it behind; nolt-checkrepo names it, and the
// next reverse run removes it and finishes.
TEST(KillTest, KilledReverseRunLeavesNoTemporaryNameAfterTheNext) {
  if (!PathExists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  static const bool can_trace = RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
  if (!can_trace) GTEST_SKIP() << kStrace << " cannot trace here";
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string repo = dir.path() + "/repo";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "200", "-v12only",
                             "30", "-filestore", "20", "-seed", "13"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::map<std::string, std::string> env{
      {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", "true"},
      {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS", "1"}};
  ASSERT_EQ(RunTool({"-path", repo}, env).status, 0);
  // Other bytes under a few version-11 names (next-to-last/2 shards).
  std::istringstream manifest(ReadFileOrEmpty(repo + ".manifest"));
  int stale = 0;
  for (std::string line; stale < 3 && std::getline(manifest, line);) {
    std::istringstream ls(line);
    std::string store, v11, v12;
    ls >> store >> v11 >> v12;
    if (store != "blocks" || v11 == v12) continue;
    const std::string name = v11.substr(8);
    const std::string shard = repo + "/blocks/" + name.substr(name.size() - 3, 2);
    fs::create_directories(shard);
    WriteFileOrDie(shard + "/" + name + ".data", "stale bytes");
    stale++;
  }
  ASSERT_EQ(stale, 3);
  // Killed at the rename of the first temporary name over its block's
  // name: the mover's first temporary name in any shard directory.
  std::vector<std::string> argv{kStrace, "-f", "-qq", "-o", "/dev/null"};
  for (const auto& e : fs::directory_iterator(repo + "/blocks")) {
    if (e.is_directory() && e.path().filename().string()[0] != '.') {
      argv.insert(argv.end(), {"-P", e.path().string() + "/put-migration-0"});
    }
  }
  // The name is linked, then renamed over the block's: kill at the rename.
  argv.insert(argv.end(), {"-e", "trace=rename,renameat,renameat2", "-e",
                           "inject=rename,renameat,renameat2:signal=SIGKILL:when=1",
                           kBuild + "/nolt-11-to-12", "-revert", "-path", repo});
  Outcome killed = RunProgram(argv, env);
  ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
  auto temporary_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(repo + "/blocks")) {
      if (e.path().filename().string().starts_with("put-migration-")) names.push_back(e.path());
    }
    return names;
  };
  const std::vector<std::string> left = temporary_names();
  ASSERT_EQ(left.size(), 1u) << "the kill no longer comes while a temporary name exists";
  // The check of the repository as it stands names the leftover.
  Outcome c = RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo});
  EXPECT_EQ(c.status, 1) << c.out;
  EXPECT_NE(c.out.find("temporary name left by an interrupted migration run: " + left[0] +
                       " (run the same migration command again to remove it)"),
            std::string::npos)
      << c.out;

  Outcome rerun = RunTool({"-revert", "-path", repo}, env);
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_NE(rerun.out.find("removed 1 temporary names that an interrupted run left in "),
            std::string::npos)
      << rerun.out;
  EXPECT_TRUE(temporary_names().empty());
  c = Check(repo, "reverted");
  EXPECT_EQ(c.status, 0) << c.out;
}

INSTANTIATE_TEST_SUITE_P(Windows, KillWindowTest, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt::e2e
