// Runs of the tool on copies of small generated repositories, with or
// without a fault injected by strace, and the checks that every run must
// pass whatever failed: either it finished (exit 0, the repository
// completely in its new state) or it stopped cleanly (exit 1, an error
// line, a version file holding the old or the new version, every value
// under at least one of its keys, no stray lock), and a rerun without the
// fault finishes. Safe for concurrent use: every trial has its own copy.
#ifndef NOLT_TESTS_E2E_FAULTS_SCENARIO_H_
#define NOLT_TESTS_E2E_FAULTS_SCENARIO_H_

#include <map>
#include <string>
#include <vector>

#include "e2e/run_tool.h"

namespace nolt::e2e {

// Which run is under test.
enum class Flow {
  kDirect,          // forward, block files given their new names by hard links
  kGenericFlatfs,   // forward, blocks copied by the generic workers
  kGenericLevelDb,  // forward, the faults aimed at LevelDB's files
  kReverse,         // -revert after a forward run, with the sweep
  kReverseDirect,   // -revert on the direct path (hard links), 4 workers
  // forward on the direct path, with more blocks than one group of it:
  // several barriers in one run
  kDirectGroups,
  // forward, the whole datastore one log-structured store (RocksDB with
  // blob files), the faults aimed at its files and its directory
  kGenericBadger,
  // -revert after a forward run, on the same store
  kReverseBadger,
};

// Whether the flow's repository keeps its whole datastore in the
// log-structured store.
bool IsBadger(Flow flow);

// Whether the flow is a reverse run.
bool IsReverse(Flow flow);

const char* FlowName(Flow f);

// True when strace is installed and may trace here.
bool CanTrace();

// A repository made once per flow, at the state the run starts from, and
// copied for every trial.
class Template {
 public:
  static const Template& For(Flow flow);
  // A fresh copy below `dir`; returns its path.
  std::string CopyTo(const std::string& dir) const;
  const std::string& manifest() const { return manifest_; }

 private:
  explicit Template(Flow flow);
  TempDir dir_;
  std::string repo_, manifest_;
};

std::map<std::string, std::string> FlowEnv(Flow flow);
std::vector<std::string> FlowFlags(Flow flow, const std::string& repo);
// "12" after a forward run, "reverted" after a reverse one.
std::string TargetState(Flow flow);
std::string TargetVersion(Flow flow);
std::string StartVersion(Flow flow);

// The log-structured store's directory in a repository of kGenericBadger.
inline constexpr char kBadgerDir[] = "badgerds";

// nolt-checkrepo against the manifest. A repository whose datastore is the
// log-structured store is read (without writing to it) into a copy in the
// usual layout beside it, and the copy is checked.
Outcome CheckRepo(const std::string& repo, const std::string& manifest, const std::string& state);

// What a finished or stopped run must have left; empty when all is well,
// otherwise the problems, one per line. Reruns the tool without a fault
// when the run stopped before its new version was written.
// `console_works` false: the fault may also have kept the error line from
// standard error.
std::string JudgeRun(Flow flow, const std::string& repo, const std::string& manifest,
                     const Outcome& run, bool console_works = true);

}  // namespace nolt::e2e

#endif  // NOLT_TESTS_E2E_FAULTS_SCENARIO_H_
