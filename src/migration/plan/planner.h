// The plan of a run, read-only: what `nolt-11-to-12` (or `-revert`) would
// do to a repository and how long it would take on this machine, known
// before the node is stopped.
//
// MakePlan counts the work as the run would find it (the block keys to
// move per store and path, the "/filestore" keys; for a reverse run the
// backup file's lines and the blocks reachable from the pins and the
// file-tree root), computes the space the run's own check would ask for,
// times a sample of the run's operations on each store's file system, and
// scales them by the model of tools/plan/model.h.
//
// It changes nothing the node or the run relies on: no key, value, lock or
// file of the repository. LevelDB is opened through the caller's Env (one
// that keeps the library's writes in memory); the flat-file tree is read
// without opening its store; the log-structured store is not opened (its
// keys are not counted, and the plan says so). The samples run in a
// scratch directory beside each store (scratch.h), removed before
// MakePlan returns; one that a killed plan left is removed first.
//
// The steps, in order, each in a file of its own: the version check and
// the stores (here), the read-only stack (read_only_stack.h), the keys
// per store and path and the walk (key_count.h), the space check
// (space_plan.h), the samples (store_samples.h, derived_costs.h), the
// estimates and the advice (advice.h); plan_text.h prints the result.
//
// Listings and the walk are bounded in time: past their budget the counts
// are extrapolated from the part read and marked so. One plan at a time
// per process: it redirects the console log while the walk runs.
#ifndef NOLT_MIGRATION_PLAN_PLANNER_H_
#define NOLT_MIGRATION_PLAN_PLANNER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/filesystem.h"
#include "tools/plan/plan_file.h"

namespace leveldb {
class Env;
}

namespace nolt::migration {

struct PlanOptions {
  std::string repo;  // the repository directory
  bool reverse = false;
  // The worker count of estimated_seconds; the plan also estimates 1 and
  // max(8, workers).
  int workers = 1;
  // The run's settings (the tuning variables' values).
  bool fast_path = true;
  uint64_t sync_size = 104857600;
  FileSystem* fs = nullptr;         // PosixFileSystem() when null
  leveldb::Env* leveldb_env = nullptr;  // null: LevelDB stores are not opened
  // Whether a process runs (for leftover scratch directories).
  std::function<bool(int64_t pid)> alive;
  int64_t pid = 0;  // this process
  // Seconds the listing of a store and the walk may take before the plan
  // extrapolates.
  double list_budget = 0.25;
  double walk_budget = 0.5;
};

// Fills *out; an error means no plan (the repository is not at the
// version the run starts from, its config cannot be read, a sample
// failed).
Error MakePlan(const PlanOptions& options, plan::Plan* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_PLANNER_H_
