// The error values that every part of a run may return and that the run
// tells apart: a pool's failures, a full disk, a failed sync. Compared by
// identity (Is); each text is what the operator reads.
#ifndef NOLT_MIGRATION_COMMON_ERRORS_H_
#define NOLT_MIGRATION_COMMON_ERRORS_H_

#include "base/error.h"

namespace nolt::migration {

// "errors happened during the migration. Consider running it again":
// some pair, sync or delete failed (each was printed when it happened).
extern const Error ErrWorkersFailed;
// "the disk is full". A pool that met "no space left on device" returns an
// error wrapping it (its text names the first failure); the pool's other
// tasks stopped taking pairs when it happened.
extern const Error ErrDiskFull;
// "a sync failed". A pool in which a barrier of the direct path or a
// store's Sync failed returns an error wrapping it (its text names the
// first such failure); no old name or key was removed after it.
extern const Error ErrSyncFailed;
// "not synced after a failed sync": what a task's sync or barrier gives
// once a sync of its pool has failed (it is ErrSyncFailed too). The
// failure itself was printed when it happened; this one is not.
extern const Error ErrSyncSkipped;

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_COMMON_ERRORS_H_
