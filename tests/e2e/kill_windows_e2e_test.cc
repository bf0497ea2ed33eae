// Kill windows, end to end: the tool runs under strace, which kills it with
// SIGKILL when it reaches a chosen system call, so that each case stops the
// run at one exact moment (the lock just claimed, the backup file cut in the
// middle of a line, between the scan and the replay, in the middle of the
// renames, between the syncs and the deletes, in the sweep, between writing
// the version and renaming the backup file). After the kill no value may be
// lost, a rerun must finish the run, and the opposite run must then work too.
// Skipped where strace is not installed or may not trace.
#include <gtest/gtest.h>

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
    {"FastPathFirstShardDirJustMade", false, true, 1, "rename", 1, ""},
    {"FastPathMidRenames", false, true, 3, "link", 40, ""},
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
  argv.insert(argv.end(), {"-e", "trace=" + w.syscall, "-e",
                           "inject=" + w.syscall + ":signal=SIGKILL:when=" + std::to_string(when),
                           kBuild + "/nolt-11-to-12"});
  argv.insert(argv.end(), run.begin(), run.end());
  Outcome killed = RunProgram(argv, env);
  // Otherwise the case no longer reaches its window.
  ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;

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

INSTANTIATE_TEST_SUITE_P(Windows, KillWindowTest, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt::e2e
