// The plan's space check: the run's own check (migration/run/space_check.h)
// on the work the plan counted, its needs and verdict copied into the
// plan; and the mean value size of the keys the generic path will copy,
// measured on the counted keys' samples for the estimate of its commits.
#ifndef NOLT_MIGRATION_PLAN_SPACE_PLAN_H_
#define NOLT_MIGRATION_PLAN_SPACE_PLAN_H_

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "migration/plan/plan_state.h"
#include "tools/plan/plan_file.h"

namespace nolt::migration {

struct SpacePlanOptions {
  FileSystem* fs = nullptr;            // required
  std::shared_ptr<Batching> stack;     // the read-only stack
  int workers = 1;                     // the run's workers, as checkrepo gives them
  uint64_t sync_size = 104857600;      // the run's sync size
};

// Fills out->space and out->space_problem (the run would refuse to start:
// not an error of the plan), then each store's value_bytes in the tally.
// An error: the free space could not be asked.
Error PlanSpace(const SpacePlanOptions& o, const PlanTarget& target, plan::Plan* out,
                PlanTally* tally);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_SPACE_PLAN_H_
