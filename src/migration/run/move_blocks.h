// The move step: the replay of the backup file (forwards every listed
// value to its multihash key, backwards a copy back and the pin sweep),
// and how the run ends when it was interrupted or found the disk full.
#ifndef NOLT_MIGRATION_RUN_MOVE_BLOCKS_H_
#define NOLT_MIGRATION_RUN_MOVE_BLOCKS_H_

#include <cstdint>

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// The run's outcome after a replay that handled `handled` pairs of the
// `lines` it read and returned `err`: an interruption or a full disk ends
// in one line of its own, after the work done is made durable; any other
// failure is printed. Sets `run->moved`.
Error MoveOutcome(RunState* run, const Error& err, uint64_t handled, uint64_t lines);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_MOVE_BLOCKS_H_
