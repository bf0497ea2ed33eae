// The plan of a run as a document: what nolt-checkrepo -plan found and
// estimated, written as JSON for a fleet's tooling (PlanJson, schema in
// nolt-checkrepo(1); migration/plan prints it for the operator); and the part of
// such a file that a run reads back (ReadPlanFile) to put the estimate in
// its report and to start its status line's estimate of the time left.
//
// Plain values and pure functions but ReadPlanFile; safe for concurrent use.
#ifndef NOLT_TOOLS_PLAN_PLAN_FILE_H_
#define NOLT_TOOLS_PLAN_PLAN_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"
#include "tools/plan/model.h"

namespace nolt::plan {

// Names the plan file a run reads (see ReadPlanFile).
inline constexpr char kPlanEnv[] = "NOLT_FS_MIGRATION_11_TO_12_PLAN";
// Larger files are refused unread.
inline constexpr uint64_t kMaxPlanFileBytes = 1 << 20;

// One store of the stack, as planned.
struct StorePlan {
  std::string mountpoint;  // "/blocks", "/"
  std::string type;        // "flatfs", "levelds", "badgerds"
  std::string dir;         // absolute
  std::string path;        // "direct", "generic", or "none" (nothing to move)
  uint64_t keys = 0;            // block keys to move (forward) or copy back (reverse)
  uint64_t filestore_keys = 0;  // "/filestore" keys among the keys
  uint64_t entries = 0;         // files or keys listed below "/blocks"
  uint64_t shard_dirs = 0;      // flat-file store: shard directories
  bool sampled = false;         // counts extrapolated from some of the directories
  bool size_cached = true;      // flat-file store: diskUsage.cache present
};

// One file system's room, as the run's space check computes it.
struct SpacePlan {
  std::string dir;
  uint64_t needed_bytes = 0, needed_files = 0;
  uint64_t free_bytes = 0, free_files = 0;
};

struct Plan {
  std::string repo;  // absolute
  bool reverse = false;
  std::string version;  // the version file's text
  int workers = 1;      // the count asked for (estimated_seconds)
  std::vector<StorePlan> stores;
  uint64_t backup_lines = 0;       // forward: lines the scan will write; reverse: lines read
  uint64_t reachable = 0;          // reverse: blocks reachable from pins and file-tree root
  uint64_t reachable_version1 = 0;
  bool reachable_complete = true;  // false: the walk was cut short or failed somewhere
  std::vector<SpacePlan> space;
  std::string space_problem;  // the run's refusal text; empty when the run fits
  std::vector<Estimate> estimates;  // one per worker count, the one asked among them
  int advice_workers = 1;
  std::string advice;
  Costs costs;
  double plan_seconds = 0;
  std::vector<std::string> notes;  // what the plan could not look at, and why
};

// The estimate for `workers` in the plan, or null.
const Estimate* EstimateFor(const std::vector<Estimate>& estimates, int workers);

// The JSON document (plan_version 1).
std::string PlanJson(const Plan& plan);

// What a run takes from a plan file.
struct PlanSummary {
  std::string file;       // absolute
  std::string direction;  // "forward" or "reverse"
  std::string repo;
  int workers = 1;
  double estimated_seconds = 0;
  std::vector<Estimate> estimates;  // seconds and the run report's phases only
};

// Reads and checks a plan file: a JSON document of at most
// kMaxPlanFileBytes written by nolt-checkrepo -plan (plan_version 1) with
// its estimates. The error says what is wrong with the file.
Error ReadPlanFile(FileSystem& fs, const std::string& path, PlanSummary* out);

// The estimate of `summary` for `workers`: the one of that count, or else
// the nearest count's.
const Estimate* NearestEstimate(const PlanSummary& summary, int workers);

// The plan given to this run through kPlanEnv. LoadRunPlan reads the
// variable once at start (unset: no plan; a file that ReadPlanFile refuses:
// its error naming the variable, and the process stops with status 2);
// SetRunWorkers tells the worker count the run uses. Written before any
// worker starts, read-only afterwards.
Error LoadRunPlan(FileSystem& fs = PosixFileSystem());
void SetRunWorkers(int workers);
// The plan given, or null.
const PlanSummary* RunPlan();
// Its estimate for the run's worker count (NearestEstimate), or null.
const Estimate* RunEstimate();
// Replaces the run's plan (null: none). Tests.
void SetRunPlanForTest(const PlanSummary* plan);

}  // namespace nolt::plan

#endif  // NOLT_TOOLS_PLAN_PLAN_FILE_H_
