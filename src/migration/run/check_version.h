// CheckStartVersion: the step after the lock, the version the run starts
// from.
#ifndef NOLT_MIGRATION_RUN_CHECK_VERSION_H_
#define NOLT_MIGRATION_RUN_CHECK_VERSION_H_

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// Fails unless the repository is at the version the run starts from. At
// version 11 with the backup file still there, a reverse run finishes an
// earlier run instead (`run->finishing`, said in a line).
Error CheckStartVersion(RunState* run);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_CHECK_VERSION_H_
