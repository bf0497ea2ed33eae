// RunInterrupted: how a run that was told to stop ends.
#ifndef NOLT_MIGRATION_RUN_INTERRUPTED_H_
#define NOLT_MIGRATION_RUN_INTERRUPTED_H_

#include <cstdint>

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// Makes the work done so far durable (SyncStore), then returns the
// interruption (migrate::Interrupted: "`moved` of `total` moved; run the
// same command again to finish"), joined with the sync's failure if any.
Error RunInterrupted(const RunState& run, uint64_t moved, uint64_t total);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_INTERRUPTED_H_
