// The plan's samples of the run's operations on each store's file system
// (disk_sample.h), each in a scratch directory beside the store
// (scratch_place.h) that is removed again: the links and syncs of the
// direct path in the first store it moves, the batches of the generic
// path in a scratch store of each kind it writes, the version file's
// write when no direct-path sample timed it, and reads of the block files
// the listing kept.
#ifndef NOLT_MIGRATION_PLAN_STORE_SAMPLES_H_
#define NOLT_MIGRATION_PLAN_STORE_SAMPLES_H_

#include "base/error.h"
#include "base/filesystem.h"
#include "migration/plan/plan_state.h"
#include "migration/plan/read_only_stack.h"
#include "migration/plan/scratch_place.h"

namespace nolt::migration {

struct StoreSamplesOptions {
  FileSystem* fs = nullptr;              // required
  const ReadOnlyStack* stack = nullptr;  // required: which stores, their shard functions
  ScratchPlace* scratch = nullptr;       // required
  int threads = 8;                       // the "many" of each sample
};

// Fills the tally's costs the samples time.
Error SampleStores(const StoreSamplesOptions& o, const PlanTarget& target, PlanTally* tally);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_STORE_SAMPLES_H_
