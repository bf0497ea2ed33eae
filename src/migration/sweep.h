// The pin and file-tree sweep of the reverse run: after the last line of
// the backup file, the replay's reader task calls walkPinsAndMFS, which
// sends one Swap per version-1 CID reachable from the pins and from the
// file-tree root ("/local/filesroot"), with Old = "/blocks/" + base32 of
// the CID bytes and New = "/blocks/" + base32 of its multihash. The
// reverse workers copy New to Old.
//
// The sweep never writes to the datastore itself and never closes
// `swaps` (the reader task does). A returned failure is printed by the
// replay and does not fail the reverse run.
#ifndef NOLT_MIGRATION_SWEEP_H_
#define NOLT_MIGRATION_SWEEP_H_

#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "migration/swapper.h"

namespace nolt::migration {

// The key of the file-tree root's CID.
inline constexpr char kMfsRootKey[] = "/local/filesroot";

// Sends the sweep's pairs into `swaps`, waiting while it is full.
Error walkPinsAndMFS(Channel<Swap>* swaps, const std::shared_ptr<Batching>& store);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SWEEP_H_
