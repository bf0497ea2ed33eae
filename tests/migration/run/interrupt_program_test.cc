// Interrupted runs of the tool: strace delivers SIGINT, SIGTERM or SIGHUP
// at a chosen system call, so that each case stops the run at one exact
// moment. The run must end with its one "interrupted:" line and 128 plus
// the signal's number, leave no lock, keep every value under at least one
// of its keys and leave the version as it was; the same command then
// finishes, and the backup file names every key once.
// Skipped where strace is not installed or may not trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "migration/shell.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::kCheckRepo;
using testing::kMkRepo;
using testing::kTool;
using testing::Outcome;
using testing::Shell;
using testing::TempDir;

const std::string kStrace = "/usr/bin/strace";

struct Moment {
  const char* name;
  bool revert;
  bool fastpath;
  int workers;
  const char* signal;
  int status;
  const char* syscall;
  int when;
  // Relative to the repository; empty: any path. "@old" and "@new" are the
  // file of one block (not reachable from the pins, so that the sweep does
  // not read it) under its version-11 and version-12 names: a call on it is
  // made by one worker only, whatever their number.
  const char* path;
};

const Moment kMoments[] = {
    {"ForwardScanDone", false, true, 1, "SIGINT", 130, "fdatasync", 1, "11-to-12-cids.txt"},
    // The direct path gives a block its new name with link(2).
    {"ForwardMidRenames", false, true, 1, "SIGTERM", 143, "link", 60, ""},
    {"ForwardMidRenamesEightWorkers", false, true, 8, "SIGINT", 130, "link", 1, "@old"},
    {"ForwardGenericMidCopies", false, false, 2, "SIGHUP", 129, "openat", 1, "@old"},
    {"ReverseMidCopies", true, false, 1, "SIGINT", 130, "rename", 60, ""},
    {"ReverseMidCopiesEightWorkers", true, false, 8, "SIGTERM", 143, "openat", 1, "@new"},
};

std::string Env(const Moment& m) {
  return std::string("env NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH=") +
         (m.fastpath ? "true" : "false") +
         " NOLT_FS_MIGRATION_11_TO_12_NWORKERS=" + std::to_string(m.workers) + " ";
}

bool CanTrace(const TempDir& dir) {
  if (!std::filesystem::exists(kStrace)) return false;
  return Shell(dir, kStrace + " -qq -o /dev/null /bin/true").status == 0;
}

// The lines of `text` that occur more than once.
std::set<std::string> Repeated(const std::string& text) {
  std::set<std::string> seen, twice;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !seen.insert(line).second) twice.insert(line);
  }
  return twice;
}

// The file of a flat-file block key ("/blocks/NAME") in the usual layout
// (next-to-last/2 shards).
std::string BlockFile(const std::string& repo, const std::string& key) {
  const std::string name = key.substr(std::string("/blocks/").size());
  return repo + "/blocks/" + name.substr(name.size() - 3, 2) + "/" + name + ".data";
}

// The version-11 and version-12 keys of a version-1 block about a third of
// the way through the manifest that the pins do not reach.
std::pair<std::string, std::string> PickBlock(const std::string& manifest) {
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream in(manifest);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string store, v11, v12, hash, version, v12only, reachable;
    f >> store >> v11 >> v12 >> hash >> version >> v12only >> reachable;
    if (store == "blocks" && version == "1" && v12only == "0" && reachable == "0") {
      found.emplace_back(v11, v12);
    }
  }
  return found.empty() ? std::pair<std::string, std::string>() : found[found.size() / 3];
}

class InterruptTest : public ::testing::TestWithParam<Moment> {};

TEST_P(InterruptTest, StopsCleanlyAndTheSameCommandFinishes) {
  const Moment& m = GetParam();
  TempDir dir;
  if (!CanTrace(dir)) GTEST_SKIP() << kStrace << " is missing or cannot trace here";
  if (!std::filesystem::exists(kMkRepo)) GTEST_SKIP() << "nolt-mkrepo is not built";
  const std::string repo = dir.File("repo");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 400 -filestore 4").status, 0);
  const auto [old_key, new_key] = PickBlock(dir.Read("repo.manifest"));
  ASSERT_FALSE(old_key.empty());
  const std::string flags = std::string(m.revert ? " -revert" : "") + " -path " + repo;
  const char* before = m.revert ? "12\n" : "11\n";
  const char* after = m.revert ? "11\n" : "12\n";
  if (m.revert) {
    ASSERT_EQ(Shell(dir, Env(m) + kTool + " -path " + repo).status, 0);
  }

  std::string trace = kStrace + " -f -qq -o /dev/null -e trace=" + m.syscall +
                      " -e signal=none -e inject=" + m.syscall + ":signal=" + m.signal +
                      ":when=" + std::to_string(m.when);
  const std::string path = m.path;
  if (path == "@old") {
    trace += " -P " + BlockFile(repo, old_key);
  } else if (path == "@new") {
    trace += " -P " + BlockFile(repo, new_key);
  } else if (!path.empty()) {
    trace += " -P " + repo + "/" + path;
  }
  // The leak checker of sanitizer builds cannot work under a tracer.
  Outcome cut = Shell(dir, Env(m) + "ASAN_OPTIONS=detect_leaks=0 " + trace + " " + kTool + flags);
  ASSERT_EQ(cut.status, m.status) << cut.out << cut.err;
  // One line says what happened; no "error:" line.
  EXPECT_TRUE(cut.err.starts_with("interrupted: ")) << cut.err;
  EXPECT_TRUE(cut.err.ends_with(" moved; run the same command again to finish\n")) << cut.err;
  EXPECT_EQ(cut.err.find('\n'), cut.err.size() - 1) << cut.err;
  EXPECT_FALSE(dir.Exists("repo/repo.lock"));
  EXPECT_EQ(dir.Read("repo/version"), before);
  Outcome any = Shell(dir, kCheckRepo + " -dir " + repo + " -state any");
  EXPECT_EQ(any.status, 0) << any.out << any.err;

  Outcome rerun = Shell(dir, Env(m) + kTool + flags);
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  // What the first run did is no error now.
  EXPECT_EQ(rerun.out.find("ERROR"), std::string::npos) << rerun.out;
  EXPECT_EQ(dir.Read("repo/version"), after);
  Outcome check = Shell(dir, kCheckRepo + " -dir " + repo + " -state " +
                                 (m.revert ? "reverted" : "12"));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::string backup =
      dir.Read(m.revert ? "repo/11-to-12-cids.txt.reverted" : "repo/11-to-12-cids.txt");
  EXPECT_TRUE(Repeated(backup).empty()) << *Repeated(backup).begin();
}

INSTANTIATE_TEST_SUITE_P(Moments, InterruptTest, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

// A second signal ends the process at once, killed by it; a rerun still
// finishes.
TEST(InterruptTest, SecondSignalEndsAtOnce) {
  TempDir dir;
  if (!CanTrace(dir)) GTEST_SKIP() << kStrace << " is missing or cannot trace here";
  if (!std::filesystem::exists(kMkRepo)) GTEST_SKIP() << "nolt-mkrepo is not built";
  const std::string repo = dir.File("repo");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 300").status, 0);
  // Two signals at two links of the direct path: the first asks to stop,
  // the second ends the process inside the pairs in hand.
  // The braces make the shell wait and report 128 plus the signal.
  Outcome cut = Shell(dir, "{ ASAN_OPTIONS=detect_leaks=0 " + kStrace +
                               " -f -qq -o /dev/null -e trace=link,syncfs -e signal=none "
                               "-e inject=link:signal=SIGINT:when=20 "
                               "-e inject=syncfs:signal=SIGINT:when=1 " +
                               kTool + " -path " + repo + "; }");
  EXPECT_EQ(cut.status, 130) << cut.out << cut.err;
  EXPECT_EQ(cut.err.find("interrupted: "), std::string::npos) << cut.err;
  EXPECT_EQ(dir.Read("repo/version"), "11\n");
  // The lock of a killed process is stale; the rerun takes it over.
  Outcome rerun = Shell(dir, kTool + " -path " + repo);
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  Outcome check = Shell(dir, kCheckRepo + " -dir " + repo + " -state 12");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A closed standard output (a pager that quit) does not stop the run: the
// tool's standard output is a pipe whose reading end is already closed.
TEST(InterruptTest, ClosedStandardOutputDoesNotStopTheRun) {
  TempDir dir;
  if (!std::filesystem::exists(kMkRepo)) GTEST_SKIP() << "nolt-mkrepo is not built";
  const std::string repo = dir.File("repo");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 300").status, 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  const std::string err_path = dir.File("tool-stderr");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], STDOUT_FILENO);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell would leave it
    ::execl(kTool.c_str(), kTool.c_str(), "-verbose", "-path", repo.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  const std::string err = dir.Read("tool-stderr");
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(dir.Read("repo/version"), "12\n");
  EXPECT_TRUE(err.starts_with("writing to standard output failed: broken pipe; ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

}  // namespace
}  // namespace nolt::migration
