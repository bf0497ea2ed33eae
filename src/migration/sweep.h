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
#include "base/context.h"
#include "blockkeys/cid.h"
#include "datastore/datastore.h"
#include "merkledag/merkledag.h"
#include "migration/swapper.h"
#include "pinner/pinner.h"

namespace nolt::migration {

// The key of the file-tree root's CID.
inline constexpr char kMfsRootKey[] = "/local/filesroot";

// Sends the sweep's pairs into `swaps`, waiting while it is full. Without a
// file-tree root it prints "empty MFS root" and returns the not-found
// failure without visiting the pins.
Error walkPinsAndMFS(Channel<Swap>* swaps, const std::shared_ptr<Batching>& store);

// The file-tree root's CID. A missing key gives the datastore's
// ErrNotFound; a value that is not a CID is printed and returned.
Error getMFSRoot(const std::shared_ptr<Batching>& store, Cid* root);

// The offline DAG service over `store` and the pin store read through it.
// Both stop their background work when `ctx` ends.
Error getPinner(const ContextPtr& ctx, const std::shared_ptr<Batching>& store,
                std::shared_ptr<pin::Pinner>* pinner,
                std::shared_ptr<merkledag::DagService>* dag);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SWEEP_H_
