// The pin and file-tree sweep of the reverse run: after the last line of
// the backup file, the replay hands the pool the pairs of
// WalkPinsAndFileTree, one Swap per version-1 CID reachable from the pins
// and from the file-tree root ("/local/filesroot"), with old_key its
// version-11 block key below "/blocks" and new_key its version-12 one
// (blockkeys/block_key.h). The reverse workers copy new_key to old_key.
// Pairs are sent while the walk goes on, each reachable CID once, in no
// defined order.
//
// The walk goes on past a node that cannot be read or decoded and sends
// the pairs of every block it can still reach. When something could not be
// walked (such a node, a file-tree root that cannot be read, the pin store,
// the listing of the stored blocks), the sweep prints what (one line per
// node, at most kMaxUnwalkedLines of them, then how many more) and returns
// an error that Is ErrIncompleteSweep: the run must then keep the
// repository at its version, so that it can be repaired and run again.
// With SweepOptions::allow_incomplete (the operator set
// NOLT_FS_MIGRATION_11_TO_12_ALLOW_INCOMPLETE_SWEEP=true) the operator
// accepts the loss: the same lines are printed and the sweep succeeds.
//
// Without a file-tree root it prints "empty MFS root" and walks the pins.
// The sweep never writes to the datastore itself and never closes `swaps`
// (its caller does). A caller that stops taking pairs may close it: the
// sweep then ends, without lines, with an error. So does a cancelled
// context.
#ifndef NOLT_MIGRATION_SWEEP_SWEEP_H_
#define NOLT_MIGRATION_SWEEP_SWEEP_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "base/context.h"
#include "blockkeys/cid.h"
#include "datastore/datastore.h"
#include "merkledag/merkledag.h"
#include "migration/move/swap.h"
#include "pinner/pinner.h"

namespace nolt::migration {

// The key of the file-tree root's CID.
inline constexpr char kMfsRootKey[] = "/local/filesroot";

// Set to true, the reverse run accepts a sweep that could not walk
// everything (the run's tuning reads it; the sweep names it in its error).
inline constexpr char kAllowIncompleteSweepEnv[] =
    "NOLT_FS_MIGRATION_11_TO_12_ALLOW_INCOMPLETE_SWEEP";

// The most nodes named one per line when some could not be walked.
inline constexpr uint64_t kMaxUnwalkedLines = 20;

// "the sweep could not walk every reachable block"
extern const Error ErrIncompleteSweep;

struct SweepOptions {
  // Whether an incomplete sweep still succeeds (after its lines).
  bool allow_incomplete = false;
  // Readers of the walk.
  int readers = 32;
  // Called with 1 for each reachable CID found, from the walk's readers at
  // once; may be empty.
  std::function<void(uint64_t)> on_walked;
};

// Sends the sweep's pairs into `swaps`, waiting while it is full. The walk
// and its background work (the presence filter's fill) stop when `ctx` is
// done, and are stopped before it returns.
Error WalkPinsAndFileTree(const ContextPtr& ctx, Channel<Swap>* swaps,
                          const std::shared_ptr<Batching>& store, const SweepOptions& options);

// The file-tree root's CID. A missing key gives the datastore's
// ErrNotFound; a value that is not a CID is printed and returned.
Error ReadFileTreeRoot(const std::shared_ptr<Batching>& store, Cid* root);

// The offline DAG service over `store` and the pin store read through it.
// Both stop their background work when `ctx` ends.
Error OpenPinner(const ContextPtr& ctx, const std::shared_ptr<Batching>& store,
                 std::shared_ptr<pin::Pinner>* pinner,
                 std::shared_ptr<merkledag::DagService>* dag);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SWEEP_SWEEP_H_
