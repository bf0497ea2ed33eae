// Crash states, end to end: forward and reverse runs of the tool on small
// repositories of three layouts (layouts.h: flat files + LevelDB, the whole
// datastore in the log-structured store, flat files + the log-structured
// store, the last two with its synced writes off and on) are traced with
// strace; the states a power cut could leave are rebuilt as real
// directories under the persistence model of crash_states.h (the key-value
// stores' own files crashed with the rest). On each state: no block or key
// is lost, the key-value store opens with its ordinary recovery (no
// repair), and the same command run again finishes with every key at its
// target name, the version file and the backup file as the run leaves
// them.
//
// The states: at every sync, just before it completes, and at some moments
// between (a fixed seed picks them), none, all, a prefix of the changes not
// yet durable, all of them but the renames, and the renames alone. With
// NOLT_CRASHSTATE_EXHAUSTIVE=1 (scripts/crash-states --exhaustive), at
// every sync and just before it every subset of the changes not yet
// durable when there are at most 10 of them, otherwise 1,024 subsets a
// fixed seed picks, each also with every partly written file's last append
// cut short; equal states are tried once. Skipped where strace cannot
// trace.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/task_group.h"
#include "crash_states.h"
#include "e2e/run_tool.h"
#include "layouts.h"

namespace nolt::crashstate {
namespace {

using e2e::Outcome;
using e2e::ReadFileOrEmpty;
using e2e::RunProgram;
using e2e::TempDir;

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";
const std::string kBackup = "11-to-12-cids.txt";
constexpr unsigned kSeed = 20270102;
// Crash points besides the sync points, per run, in the sampled mode.
constexpr int kBetweenSyncs = 12;
// The exhaustive mode tries every subset of at most this many changes,
// and this many subsets of more.
constexpr size_t kAllSubsetsUpTo = 10;
constexpr size_t kSampledSubsets = 1024;
// Reported failures per run; the rest are only counted.
constexpr int kShownFailures = 12;

bool CanTrace() {
  static const bool ok = e2e::PathExists(kStrace) &&
                         RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
  return ok;
}

bool Exhaustive() {
  const char* v = std::getenv("NOLT_CRASHSTATE_EXHAUSTIVE");
  return v != nullptr && std::string(v) == "1";
}

// States are tried on this many threads: NOLT_JOBS, or 4.
int Workers() {
  const char* v = std::getenv("NOLT_JOBS");
  const int n = v != nullptr ? std::atoi(v) : 4;
  return std::clamp(n, 1, 32);
}

struct RunCase {
  std::string name;
  Layout layout;
  bool sync_writes;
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

std::string Tail(const std::string& s) {
  return s.size() > 1500 ? "..." + s.substr(s.size() - 1500) : s;
}
std::string Tail(const Outcome& o) { return Tail(o.out + o.err); }

// The lines of a backup file, in order: a rerun may write them again.
std::multiset<std::string> Lines(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// A power cut reboots the machine: what the run recorded of this boot
// (the lock file's boot id) names another one in a crash state.
void AfterReboot(Tree* tree) {
  static const std::string boot = [] {
    std::string b = ReadFileOrEmpty("/proc/sys/kernel/random/boot_id");
    while (!b.empty() && (b.back() == '\n' || b.back() == ' ')) b.pop_back();
    return b;
  }();
  if (boot.empty()) return;
  std::string other = boot;
  for (char& ch : other) {
    if (ch != '-') ch = ch == '0' ? '1' : '0';
  }
  for (std::string& data : tree->data) {
    for (size_t at = data.find(boot); at != std::string::npos; at = data.find(boot, at)) {
      data.replace(at, boot.size(), other);
    }
  }
}

// One crash state to try: the changes of Trace::PendingChanges(point) that
// persist, and the one cut short.
struct Candidate {
  size_t point;
  std::vector<bool> take;
  size_t torn = Trace::kNone;
  std::string what;  // for messages
};

// Every sync, and the moment just before it completes, when the changes
// it covers are all still pending.
std::set<size_t> AroundSyncs(const Trace& trace) {
  std::set<size_t> points;
  for (size_t s : trace.sync_points()) {
    points.insert(s);
    if (s > 1) points.insert(s - 1);
  }
  return points;
}

// The sampled states of the CI run.
std::vector<Candidate> SampledStates(const Trace& trace, std::mt19937& rng) {
  std::set<size_t> points = AroundSyncs(trace);
  std::uniform_int_distribution<size_t> any_line(1, trace.last_line());
  for (int i = 0; i < kBetweenSyncs; i++) points.insert(any_line(rng));
  std::vector<Candidate> out;
  for (size_t point : points) {
    const std::vector<size_t> pending = trace.PendingChanges(point);
    const size_t n = pending.size();
    auto prefix = [&](size_t k) {
      Candidate c{point, std::vector<bool>(n, false), Trace::kNone, ""};
      std::fill(c.take.begin(), c.take.begin() + static_cast<long>(k), true);
      c.what = std::to_string(k) + " of " + std::to_string(n) + " unsynced changes";
      return c;
    };
    out.push_back(prefix(0));
    if (n == 0) continue;
    out.push_back(prefix(n));
    if (n > 1) {
      out.push_back(prefix(std::uniform_int_distribution<size_t>(1, n - 1)(rng)));
      Candidate c = prefix(n);
      for (size_t i = 0; i < n; i++) {
        if (trace.changes()[pending[i]].type == Change::kRename) c.take[i] = false;
      }
      c.what += " but their renames";
      out.push_back(std::move(c));
      // And the renames alone: names moved while the names made before
      // them (a new file a rename points at) are lost.
      Candidate r = prefix(0);
      for (size_t i = 0; i < n; i++) {
        if (trace.changes()[pending[i]].type == Change::kRename) r.take[i] = true;
      }
      r.what = "the renames of " + std::to_string(n) + " unsynced changes alone";
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The exhaustive states: at every sync, and just before it completes,
// every subset of the pending changes (or a seeded sample of them), each
// also with the last taken append of every file cut short.
std::vector<Candidate> ExhaustiveStates(const Trace& trace, std::mt19937& rng) {
  std::vector<Candidate> out;
  for (size_t point : AroundSyncs(trace)) {
    const std::vector<size_t> pending = trace.PendingChanges(point);
    const size_t n = pending.size();
    std::vector<std::vector<bool>> subsets;
    if (n <= kAllSubsetsUpTo) {
      for (uint64_t mask = 0; mask < (uint64_t{1} << n); mask++) {
        std::vector<bool> take(n);
        for (size_t i = 0; i < n; i++) take[i] = (mask >> i) & 1;
        subsets.push_back(std::move(take));
      }
    } else {
      subsets.push_back(std::vector<bool>(n, false));
      subsets.push_back(std::vector<bool>(n, true));
      std::bernoulli_distribution coin(0.5);
      while (subsets.size() < kSampledSubsets) {
        std::vector<bool> take(n);
        for (size_t i = 0; i < n; i++) take[i] = coin(rng);
        subsets.push_back(std::move(take));
      }
    }
    for (std::vector<bool>& take : subsets) {
      const std::string what = std::to_string(std::count(take.begin(), take.end(), true)) +
                               " of " + std::to_string(n) + " unsynced changes";
      // The last taken append of each file: the one a crash may cut short.
      std::map<int, size_t> last_append;
      for (size_t i = 0; i < n; i++) {
        const Change& c = trace.changes()[pending[i]];
        if (take[i] && c.type == Change::kWrite && c.append && c.data.size() > 1) {
          last_append[c.inode] = pending[i];
        }
      }
      for (const auto& [inode, idx] : last_append) {
        out.push_back({point, take, idx,
                       what + ", the write of trace line " +
                           std::to_string(trace.changes()[idx].done) + " cut short"});
      }
      out.push_back({point, std::move(take), Trace::kNone, what});
    }
  }
  return out;
}

// What a run does to a repository of one case, traced, and the states it
// can leave.
class CrashRun {
 public:
  explicit CrashRun(const RunCase& c) : c_(c) {}

  void Prepare(const std::string& tmp) {
    repo_ = tmp + "/repo";
    manifest_ = tmp + "/repo.manifest";
    std::string why;
    ASSERT_TRUE(MakeRepo(c_.layout, c_.sync_writes, 24, repo_, manifest_, &why)) << why;
    flags_ = {"-path", repo_};
    if (c_.revert) {
      Outcome fwd = e2e::RunTool({"-path", repo_});
      ASSERT_EQ(fwd.status, 0) << Tail(fwd);
      flags_.insert(flags_.begin(), "-revert");
    }

    // The traced run. The files are read as they are before it.
    const std::string before = tmp + "/before";
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", repo_, before}).status, 0);
    const std::string trace_file = tmp + "/trace";
    std::vector<std::string> argv = {kStrace, "-f", "-yy", "-qq", "-x", "-s", "4194304", "-o",
                                     trace_file, "-e",
                                     "trace=%file,write,pwrite64,writev,pwritev,pwritev2,ftruncate,"
                                     "fallocate,copy_file_range,sendfile,fsync,fdatasync,syncfs,"
                                     "sync,close",
                                     kBuild + "/nolt-11-to-12"};
    argv.insert(argv.end(), flags_.begin(), flags_.end());
    Outcome traced = RunProgram(argv);
    ASSERT_EQ(traced.status, 0) << Tail(traced);
    // The model is read against the path the run used.
    const std::string after = tmp + "/after";
    std::filesystem::rename(repo_, after);
    std::filesystem::rename(before, repo_);
    backup_name_ = c_.revert ? kBackup + ".reverted" : kBackup;
    backup_ = Lines(ReadFileOrEmpty(after + "/" + backup_name_));
    ASSERT_FALSE(backup_.empty()) << "the run left no " << backup_name_;
    ASSERT_TRUE(trace_.Load(repo_, ReadFileOrEmpty(trace_file), &why)) << why;
    ASSERT_FALSE(trace_.sync_points().empty());
  }

  const Trace& trace() const { return trace_; }

  // Tries `tree` as the directory `state` (which must not exist); empty
  // when it holds, else what went wrong (its first line names the kind).
  std::string Try(const Tree& tree, const std::string& state) const {
    std::string why;
    if (!Materialize(tree, repo_, state, &why)) return "materializing: " + why;
    const std::string target = c_.revert ? "reverted" : "12";
    const std::string done_version = c_.revert ? "11\n" : "12\n";
    std::string report;
    const int any = CheckRepo(c_.layout, state, manifest_, "any", &report);
    if (any == 2) {
      // What the tool makes of such a store, for the message.
      std::vector<std::string> rerun = flags_;
      rerun[std::find(rerun.begin(), rerun.end(), repo_) - rerun.begin()] = state;
      return "the store does not open with its ordinary recovery\n" + report + "the rerun: " +
             Tail(e2e::RunTool(rerun));
    }
    if (any != 0) return "lost data before the rerun\n" + Tail(report);
    // A state whose version file already holds the target is a finished
    // run (a reverse run's backup file renamed as well); the rest must
    // finish when the same command runs again, without a repair.
    const bool finished = ReadFileOrEmpty(state + "/version") == done_version &&
                          !(c_.revert && e2e::PathExists(state + "/" + kBackup));
    Outcome again;
    if (!finished) {
      std::vector<std::string> rerun = flags_;
      rerun[std::find(rerun.begin(), rerun.end(), repo_) - rerun.begin()] = state;
      again = e2e::RunTool(rerun);
      if (again.status != 0) return "the rerun failed\n" + Tail(again);
      if ((again.out + again.err).find("could not be opened") != std::string::npos) {
        return "the key-value store needed a repair\n" + Tail(again);
      }
    }
    if (CheckRepo(c_.layout, state, manifest_, target, &report) != 0) {
      return "not in state " + target + " afterwards\n" + Tail(report) +
             (finished ? "" : "after a rerun that said:\n" + Tail(again));
    }
    if (ReadFileOrEmpty(state + "/version") != done_version) {
      return "the version file holds \"" + ReadFileOrEmpty(state + "/version") + "\" afterwards";
    }
    if (Lines(ReadFileOrEmpty(state + "/" + backup_name_)) != backup_) {
      return "the backup file " + backup_name_ + " differs from the traced run's afterwards";
    }
    if (c_.revert && e2e::PathExists(state + "/" + kBackup)) {
      return "the backup file " + kBackup + " is still there afterwards";
    }
    return "";
  }

 private:
  RunCase c_;
  std::string repo_, manifest_, backup_name_;
  std::vector<std::string> flags_;
  std::multiset<std::string> backup_;
  Trace trace_;
};

TEST_P(CrashStateTest, EveryStateKeepsItsDataAndTheRerunFinishes) {
  const RunCase& c = GetParam();
  if (!CanTrace()) GTEST_SKIP() << kStrace << " is missing or may not trace here";
  TempDir tmp;
  CrashRun run(c);
  ASSERT_NO_FATAL_FAILURE(run.Prepare(tmp.path()));
  const Trace& trace = run.trace();

  std::mt19937 rng(kSeed + (c.revert ? 1 : 0));
  const bool exhaustive = Exhaustive();
  const std::vector<Candidate> candidates =
      exhaustive ? ExhaustiveStates(trace, rng) : SampledStates(trace, rng);

  // The states live in memory where the machine has a tmpfs: the reruns'
  // syncs then cost nothing, and what the states hold comes from the model
  // alone, whatever file system holds them.
  std::string scratch = tmp.path();
  std::unique_ptr<ShmDir> shm;
  if (e2e::PathExists("/dev/shm")) {
    shm = std::make_unique<ShmDir>();
    if (!shm->path().empty()) scratch = shm->path();
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::unordered_set<uint64_t> seen;
  size_t tried = 0;
  std::map<std::string, size_t> by_kind;  // failures by their first line
  std::vector<std::string> shown;
  {
    TaskGroup workers;
    for (int w = 0; w < Workers(); w++) {
      workers.Go([&, w] {
        const std::string state = scratch + "/state" + std::to_string(w);
        for (size_t i = next++; i < candidates.size(); i = next++) {
          const Candidate& cand = candidates[i];
          Tree tree = trace.StateWith(cand.point, cand.take, cand.torn);
          AfterReboot(&tree);
          {
            std::lock_guard<std::mutex> l(mu);
            if (!seen.insert(Fingerprint(tree)).second) continue;
            tried++;
          }
          std::filesystem::remove_all(state);
          const std::string failure = run.Try(tree, state);
          if (failure.empty()) continue;
          std::lock_guard<std::mutex> l(mu);
          const std::string kind = failure.substr(0, failure.find('\n'));
          if (by_kind[kind]++ < 2 && shown.size() < kShownFailures) {
            shown.push_back(c.name + " crash after trace line " + std::to_string(cand.point) +
                            " with " + cand.what + ": " + failure);
          }
        }
      });
    }
    (void)workers.Wait();  // the tasks report through `shown` and `by_kind`
  }
  size_t failures = 0;
  for (const auto& [kind, n] : by_kind) failures += n;
  for (const std::string& s : shown) ADD_FAILURE() << s;
  RecordProperty("states", static_cast<int>(tried));
  std::cout << c.name << (exhaustive ? " (exhaustive)" : "") << ": " << tried
            << " crash states at " << trace.sync_points().size() << " syncs, " << failures
            << " failed\n";
  for (const auto& [kind, n] : by_kind) std::cout << "  " << n << " x " << kind << "\n";
}

// The usual layout: flat files and LevelDB.
INSTANTIATE_TEST_SUITE_P(
    FlatLeveldb, CrashStateTest,
    ::testing::Values(RunCase{"FlatLeveldbForward", Layout::kFlatLeveldb, false, false},
                      RunCase{"FlatLeveldbReverse", Layout::kFlatLeveldb, false, true}),
    [](const auto& info) { return info.param.name; });

// The log-structured store, holding everything or all but the blocks.
INSTANTIATE_TEST_SUITE_P(
    Badgerds, CrashStateTest,
    ::testing::Values(
        RunCase{"BadgerdsForward", Layout::kBadgerds, false, false},
        RunCase{"BadgerdsReverse", Layout::kBadgerds, false, true},
        RunCase{"BadgerdsSyncWritesForward", Layout::kBadgerds, true, false},
        RunCase{"BadgerdsSyncWritesReverse", Layout::kBadgerds, true, true},
        RunCase{"FlatBadgerdsForward", Layout::kFlatBadgerds, false, false},
        RunCase{"FlatBadgerdsReverse", Layout::kFlatBadgerds, false, true},
        RunCase{"FlatBadgerdsSyncWritesForward", Layout::kFlatBadgerds, true, false},
        RunCase{"FlatBadgerdsSyncWritesReverse", Layout::kFlatBadgerds, true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt::crashstate
