// The plan's count of the keys a run will move, per store and path, as
// the run will find them: the flat-file block store's shard directories
// listed, the other prefixes listed through the stack (forward), or the
// backup file read and the blocks reachable from the pins walked
// (reverse). Each step adds to the plan's stores, backup lines and notes
// and to the tally's work; the target is read only.
#ifndef NOLT_MIGRATION_PLAN_KEY_COUNT_H_
#define NOLT_MIGRATION_PLAN_KEY_COUNT_H_

#include <memory>

#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "migration/plan/plan_state.h"
#include "migration/plan/read_only_stack.h"
#include "tools/plan/plan_file.h"

namespace nolt::migration {

struct KeyCountOptions {
  FileSystem* fs = nullptr;         // required
  const ReadOnlyStack* stack = nullptr;  // required, opened
  double list_budget = 0.25;  // seconds the flat-file listing may take
  double walk_budget = 0.5;   // seconds the walk from the pins may take
  int threads = 8;            // threads of the threads' lookup sample (and the
                              // "many" workers' estimate)
  int workers = 1;            // the workers asked for
};

// The flat-file block store's shard directories: all counted (forward)
// or some looked at for their size and files (reverse). Does nothing
// unless the target's flat_blocks.
Error CountFlatBlocks(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                      PlanTally* tally);

// Forward: the keys below "/blocks" and "/filestore" not counted by
// CountFlatBlocks, listed through the stack.
Error CountForwardKeys(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                       PlanTally* tally);

// Reverse: the backup file read as the reverse run reads it, then (when
// the target's sweep) the walk from the pins and the file-tree root.
Error CountReverseKeys(const KeyCountOptions& o, const PlanTarget& target, plan::Plan* out,
                       PlanTally* tally);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_KEY_COUNT_H_
