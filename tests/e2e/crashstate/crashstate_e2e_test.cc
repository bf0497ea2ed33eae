// Crash states, end to end: a forward and a reverse run of the tool on a
// small repository of the usual layout (flat-file blocks, LevelDB for the
// rest) are traced with strace; the states a power cut could leave at each
// sync and at some moments in between are rebuilt as real directories
// under the persistence model of crash_states.h (LevelDB's own files
// crashed with the rest). On each state: no block or key is lost, the
// key-value store opens without a repair, and the same command run again
// finishes with the repository in its target state. Skipped where strace
// cannot trace.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crash_states.h"
#include "e2e/run_tool.h"

namespace nolt::crashstate {
namespace {

using e2e::Outcome;
using e2e::ReadFileOrEmpty;
using e2e::RunProgram;
using e2e::TempDir;

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";
constexpr unsigned kSeed = 20270102;
// Crash points besides the sync points, per run.
constexpr int kBetweenSyncs = 12;

bool CanTrace() {
  static const bool ok = e2e::PathExists(kStrace) &&
                         RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
  return ok;
}

struct RunCase {
  std::string name;
  bool revert;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class CrashStateTest : public ::testing::TestWithParam<RunCase> {};

// A fresh directory in /dev/shm, removed by the destructor; empty path()
// when none could be made.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/nolt-crashstate-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ShmDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Tail(const Outcome& o) {
  std::string s = o.out + o.err;
  return s.size() > 1500 ? "..." + s.substr(s.size() - 1500) : s;
}

TEST_P(CrashStateTest, EveryStateKeepsItsDataAndTheRerunFinishes) {
  const RunCase& c = GetParam();
  if (!CanTrace()) GTEST_SKIP() << kStrace << " is missing or may not trace here";
  TempDir tmp;
  const std::string repo = tmp.path() + "/repo";
  const std::string manifest = tmp.path() + "/repo.manifest";
  Outcome made = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "24", "-filestore",
                             "6", "-pins", "3", "-seed", "7", "-manifest", manifest});
  ASSERT_EQ(made.status, 0) << Tail(made);
  std::vector<std::string> flags = {"-path", repo};
  if (c.revert) {
    Outcome fwd = e2e::RunTool({"-path", repo});
    ASSERT_EQ(fwd.status, 0) << Tail(fwd);
    flags.insert(flags.begin(), "-revert");
  }
  const std::string target = c.revert ? "reverted" : "12";
  const std::string done_version = c.revert ? "11\n" : "12\n";

  // The traced run. The files are read as they are before it.
  const std::string before = tmp.path() + "/before";
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", repo, before}).status, 0);
  const std::string trace_file = tmp.path() + "/trace";
  std::vector<std::string> argv = {kStrace, "-f", "-yy", "-qq", "-x", "-s", "4194304", "-o",
                                   trace_file, "-e",
                                   "trace=%file,write,pwrite64,writev,pwritev,pwritev2,ftruncate,"
                                   "fallocate,copy_file_range,sendfile,fsync,fdatasync,syncfs,sync,"
                                   "close",
                                   kBuild + "/nolt-11-to-12"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  Outcome traced = RunProgram(argv);
  ASSERT_EQ(traced.status, 0) << Tail(traced);
  // The model is read against the path the run used.
  std::filesystem::rename(repo, tmp.path() + "/after");
  std::filesystem::rename(before, repo);
  Trace trace;
  std::string why;
  ASSERT_TRUE(trace.Load(repo, ReadFileOrEmpty(trace_file), &why)) << why;
  ASSERT_FALSE(trace.sync_points().empty());

  // Crash points: every sync, and some moments between, chosen by a fixed
  // seed. At each: none, all, a prefix of the changes not yet durable, and
  // all of them but the renames.
  std::mt19937 rng(kSeed + (c.revert ? 1 : 0));
  std::set<size_t> points(trace.sync_points().begin(), trace.sync_points().end());
  std::uniform_int_distribution<size_t> any_line(1, trace.last_line());
  for (int i = 0; i < kBetweenSyncs; i++) points.insert(any_line(rng));
  // The states live in memory where the machine has a tmpfs: the reruns'
  // syncs then cost nothing, and what the states hold comes from the model
  // alone, whatever file system holds them.
  std::string scratch = tmp.path();
  std::unique_ptr<ShmDir> shm;
  if (e2e::PathExists("/dev/shm")) {
    shm = std::make_unique<ShmDir>();
    if (!shm->path().empty()) scratch = shm->path();
  }
  int states = 0, failures = 0;
  for (size_t point : points) {
    const size_t pending = trace.PendingAt(point);
    struct Subset {
      size_t extra;
      bool skip_renames;
    };
    std::vector<Subset> subsets = {{0, false}, {pending, false}};
    if (pending > 1) {
      subsets.push_back({std::uniform_int_distribution<size_t>(1, pending - 1)(rng), false});
      subsets.push_back({pending, true});
    }
    for (const Subset& sub : subsets) {
      const std::string label = c.name + " crash after trace line " + std::to_string(point) +
                                " with " + std::to_string(sub.extra) + " of " +
                                std::to_string(pending) + " unsynced changes" +
                                (sub.skip_renames ? " but their renames" : "");
      const std::string state = scratch + "/state";
      std::filesystem::remove_all(state);
      ASSERT_TRUE(Materialize(trace.StateAt(point, sub.extra, sub.skip_renames), repo, state,
                              &why))
          << why;
      states++;
      // No block or key lost.
      Outcome any = RunProgram({kBuild + "/nolt-checkrepo", "-dir", state, "-state", "any",
                                "-manifest", manifest});
      if (any.status != 0) {
        ADD_FAILURE() << label << ": lost data before the rerun\n" << Tail(any);
        failures++;
        continue;
      }
      // A state whose version file already holds the target is a finished
      // run (a reverse run's backup file renamed as well); the rest must
      // finish when the same command runs again, without a repair.
      const bool finished =
          ReadFileOrEmpty(state + "/version") == done_version &&
          !(c.revert && e2e::PathExists(state + "/11-to-12-cids.txt"));
      if (!finished) {
        std::vector<std::string> rerun = flags;
        rerun[std::find(rerun.begin(), rerun.end(), repo) - rerun.begin()] = state;
        Outcome again = e2e::RunTool(rerun);
        if (again.status != 0) {
          ADD_FAILURE() << label << ": the rerun failed\n" << Tail(again);
          failures++;
          continue;
        }
        if ((again.out + again.err).find("could not be opened") != std::string::npos) {
          ADD_FAILURE() << label << ": the key-value store needed a repair\n" << Tail(again);
          failures++;
        }
      }
      Outcome check = RunProgram({kBuild + "/nolt-checkrepo", "-dir", state, "-state", target,
                                  "-manifest", manifest});
      if (check.status != 0) {
        ADD_FAILURE() << label << ": not in state " << target << " afterwards\n" << Tail(check);
        failures++;
      }
      if (failures > 20) return;  // enough to go on
    }
  }
  RecordProperty("states", states);
  std::cout << c.name << ": " << states << " crash states, " << failures << " failed\n";
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashStateTest,
                         ::testing::Values(RunCase{"forward", false}, RunCase{"reverse", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt::crashstate
