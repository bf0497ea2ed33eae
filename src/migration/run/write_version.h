// WriteVersionAndRetire: the run's last changing step. The new version is
// written once every block change is durable; a reverse run then retires
// the backup file.
#ifndef NOLT_MIGRATION_RUN_WRITE_VERSION_H_
#define NOLT_MIGRATION_RUN_WRITE_VERSION_H_

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// Writes the version (replacing the file, durable when it returns; a
// finishing run rewrites "11" too) and sets `run->version_written`. Then,
// in reverse, renames the backup file to ".reverted" and syncs the
// directory: those failures no longer fail the migration and go to
// `run->later_failures` with their remedies. Fails when the version could
// not be written, or may not survive a power cut (said in a line).
Error WriteVersionAndRetire(RunState* run);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_WRITE_VERSION_H_
