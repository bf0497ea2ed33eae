// ReadBackup: the reverse run's step in the scan's place. The backup file
// the run needs keeps its name through a power cut, and its lines give the
// work for the space check.
#ifndef NOLT_MIGRATION_RUN_READ_BACKUP_H_
#define NOLT_MIGRATION_RUN_READ_BACKUP_H_

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// A finishing run first drops a cut last line that a killed forward scan
// left. Fills `run->work` and `run->line_total` unless the space check is
// skipped; a file that cannot be read leaves them empty (the replay then
// fails with its own messages). A failure was printed.
Error ReadBackup(RunState* run);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_READ_BACKUP_H_
