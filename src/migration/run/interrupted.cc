/*
 * Syncs before it builds the message, so the moves it counts have been through a sync attempt.
 */
#include "migration/run/interrupted.h"

#include "base/format.h"
#include "migration/run/sync_store.h"
#include "progress/progress.h"
#include "tools/migrate/interrupt.h"

namespace nolt::migration {

Error RunInterrupted(const RunState& run, uint64_t moved, uint64_t total) {
  Error sync = SyncStore(*run.stack.store);
  Error what = migrate::Interrupted(Format("%s of %s moved; run the same command again to finish",
                                           progress::Thousands(moved),
                                           progress::Thousands(total)));
  // A failed sync is added after the interruption and does not replace it.
  return sync ? Error::Join({what, sync}) : what;
}

}  // namespace nolt::migration
