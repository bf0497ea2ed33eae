// What the steps of MakePlan (planner.h) hand on to each other: the
// repository and its stores as found, and the work and costs counted so
// far. Each step's header says which fields it reads and which it fills.
//
// A plain value, owned by one MakePlan call; not safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_PLAN_STATE_H_
#define NOLT_MIGRATION_PLAN_PLAN_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "migration/run/space_check.h"
#include "tools/plan/model.h"
#include "tools/plan/plan_file.h"

namespace nolt::migration {

// The repository as the plan found it before anything was counted.
struct PlanTarget {
  std::string repo;    // absolute, no trailing slash
  std::string backup;  // the backup file's path
  bool reverse = false;
  bool sweep = false;         // a reverse run that walks from the pins
  bool direct_shape = false;  // the stack the direct path takes, and allowed
  std::vector<StoreDir> stores;
  int blocks_owner = -1;     // the store serving "/blocks", or -1
  int filestore_owner = -1;  // the store serving "/filestore", or -1
  bool flat_blocks = false;  // "/blocks" served by a flat-file store

  // The flat-file block store moved by the direct path.
  bool blocks_direct() const { return flat_blocks && direct_shape; }
};

// The work and the costs, filled step by step.
struct PlanTally {
  plan::Costs costs;
  plan::Work work;
  std::vector<plan::StoreWork> store_work;  // one per store
  std::vector<PrefixWork> prefix_work;      // as the run's space check takes it
  std::vector<std::string> sample_files;    // block files for the read samples
  plan::LookupSample lookups;  // the flat-file block store's lookups
  double walk_seconds_per_node = 0;
  uint64_t entries_per_dir = 1;
};

// The store of `stores` that serves `prefix`: the longest mount point
// covering it; -1 when none does.
int Owner(const std::vector<StoreDir>& stores, const std::string& prefix);

// Records that `owner` has keys moved by the path `direct` says: a store
// with keys is "generic" once any of its keys go that way.
void MarkPath(int owner, bool direct, plan::Plan* out, PlanTally* tally);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_PLAN_STATE_H_
