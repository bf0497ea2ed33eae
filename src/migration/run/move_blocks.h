// MoveBlocks: the move step. The replay of the backup file (move/replay.h:
// forwards every listed value to its multihash key, backwards a copy back
// and then the pin sweep's pairs), with the pools' options built from the
// run's tuning, and the run's outcome when it was interrupted or found the
// disk full.
#ifndef NOLT_MIGRATION_RUN_MOVE_BLOCKS_H_
#define NOLT_MIGRATION_RUN_MOVE_BLOCKS_H_

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// Replays the file; sets `run->moved`. An interruption or a full disk ends
// in one line of its own, after the work done is made durable (SyncStore);
// any other failure is printed. A finishing reverse run has no sweep: no
// block was added at version 12.
Error MoveBlocks(RunState* run);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_MOVE_BLOCKS_H_
