/*
 * Hands the root key to a single Sync call and wraps its failure, keeping the cause.
 */
#include "migration/run/sync_store.h"

#include "base/format.h"

namespace nolt::migration {

Error SyncStore(Batching& store) {
  if (Error err = store.Sync(NewKey("/")); err) return Errorf("syncing the datastore: %w", err);
  return Error();
}

}  // namespace nolt::migration
