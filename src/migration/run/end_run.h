// EndRun: the run's closing step, whatever happened before it.
#ifndef NOLT_MIGRATION_RUN_END_RUN_H_
#define NOLT_MIGRATION_RUN_END_RUN_H_

#include "base/error.h"
#include "migration/run/lock_repo.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// Closes the stack, releases the lock, and says what is true: once the new
// version was written the run succeeded, and a later failure (the backup
// file's retirement, the close, the unlock) is reported with what
// succeeded and how to finish by hand; before that `err` is the outcome,
// joined with the close's and the unlock's failures. Prints the closing
// summary of a run that ended well.
Error EndRun(RunState* run, Error err, LockHandle held);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_END_RUN_H_
