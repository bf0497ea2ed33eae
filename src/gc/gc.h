// The colored set: every CID that the repository's owner wants kept,
// reachable from the recursive and internal pins (strictly: every node
// must be readable), the direct pins (not walked) and best-effort roots
// (blocks that are not stored are simply leaves). Per-node problems are
// sent as Results on an output queue, which the caller drains while
// ColoredSet runs.
#ifndef NOLT_GC_GC_H_
#define NOLT_GC_GC_H_

#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "blockkeys/cid.h"
#include "blockkeys/cid_set.h"
#include "format/node_getter.h"
#include "merkledag/walk.h"
#include "pinner/pinner.h"

namespace nolt::gc {

// One item of the output queue; this system only sends errors.
struct Result {
  Cid KeyRemoved;
  Error Err;
};

// "garbage collection aborted: could not retrieve some links"
extern const Error ErrCannotFetchAllLinks;

// "could not retrieve links for %s: %s"; wraps `err`.
Error CannotFetchLinksError(const Cid& key, const Error& err);

// On success fills `*set`; on failure leaves it empty and returns
// ErrCannotFetchAllLinks, a pinner listing's error or the context's error.
// Every Result is sent before it returns; `output` is not closed.
Error ColoredSet(const ContextPtr& ctx, pin::Pinner& pinner, NodeGetter& getter,
                 const std::vector<Cid>& best_effort_roots, Channel<Result>& output,
                 cid::Set* set);

// Adds every CID reachable from `roots` (roots included) to `set`, walking
// each root concurrently. CIDs are validated before they are fetched; a
// validation failure ends the walks with the message that tells the user
// how to list such hashes.
Error Descendants(const ContextPtr& ctx, const merkledag::LinkFetcher& fetch, cid::Set* set,
                  const std::vector<Cid>& roots);

}  // namespace nolt::gc

#endif  // NOLT_GC_GC_H_
