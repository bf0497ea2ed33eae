// ScanKeys: the forward run's scan step, the backup file written and made
// durable (migration/scan), and the work it found for the space check.
#ifndef NOLT_MIGRATION_RUN_SCAN_KEYS_H_
#define NOLT_MIGRATION_RUN_SCAN_KEYS_H_

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// Scans with the run's tuning into the backup file; fills `run->work`,
// `run->to_move` and `run->line_total`. A failure was printed.
Error ScanKeys(RunState* run);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_SCAN_KEYS_H_
