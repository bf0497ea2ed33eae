// SyncStore: the run's durability barrier over the whole stack.
#ifndef NOLT_MIGRATION_RUN_SYNC_STORE_H_
#define NOLT_MIGRATION_RUN_SYNC_STORE_H_

#include "base/error.h"
#include "datastore/datastore.h"

namespace nolt::migration {

// Syncs every change the workers made below the root; when it returns no
// error they are durable. The failure is "syncing the datastore: ...".
Error SyncStore(Batching& store);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_SYNC_STORE_H_
