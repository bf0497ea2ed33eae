// CheckFreeSpace: the step before anything changes. Refuses a run whose
// moves or copies do not fit on the stores' file systems (the estimate is
// space_check.h's), unless the tuning skips the check.
#ifndef NOLT_MIGRATION_RUN_CHECK_FREE_SPACE_H_
#define NOLT_MIGRATION_RUN_CHECK_FREE_SPACE_H_

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// First removes the scratch directories that killed plans left beside the
// stores (migration/plan/scratch.h). The stores are those the opener named
// (`run.stack.dirs`); a stack with none has nothing on disk to check. A
// check that cannot be made fails the run ("checking the free space: ...").
Error CheckFreeSpace(const RunState& run);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_CHECK_FREE_SPACE_H_
