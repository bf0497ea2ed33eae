// The colored set: every CID that the repository's owner wants kept,
// reachable from the recursive and internal pins (strictly: every node
// must be readable), the direct pins (not walked) and best-effort roots
// (blocks that are not stored are simply leaves). Per-node problems are
// sent as Results on an output queue, which the caller drains while
// ColoredSet runs.
#ifndef NOLT_GC_GC_H_
#define NOLT_GC_GC_H_

#include <functional>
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

// One item of the output queue; this system only sends errors. For a
// CID whose links could not be read, key_removed is that CID; it is
// undefined for the failure of a whole walk.
struct Result {
  Cid key_removed;
  Error err;
};

struct ColoredSetOptions {
  // Fetching workers per walk.
  int concurrency = merkledag::kDefaultConcurrentFetch;
  // Called once for every new member, from the walk's workers (several at
  // once) before the member's links are read, and from the caller's task
  // for direct pins. It may block; an error it returns ends the walk.
  std::function<Error(const Cid&)> on_member;
};

// "garbage collection aborted: could not retrieve some links"
extern const Error ErrCannotFetchAllLinks;

// "could not retrieve links for %s: %s"; wraps `err`.
Error CannotFetchLinksError(const Cid& key, const Error& err);

// Fills `*set` with every CID reached. On success that is the whole
// colored set. With a null `set` the members are only handed to
// `options.on_member`, and kept in a compact set of their own meanwhile. ErrCannotFetchAllLinks means that the links of some members
// could not be read (each was sent on `output`): the set then holds every
// CID that could be reached past them. A pinner listing's error or the
// context's error ends the computation early, with what was reached so
// far in the set. Every Result is sent before it returns; `output` is not
// closed.
Error ColoredSet(const ContextPtr& ctx, pin::Pinner& pinner, NodeGetter& getter,
                 const std::vector<Cid>& best_effort_roots, Channel<Result>& output,
                 cid::Set* set, const ColoredSetOptions& options = ColoredSetOptions());

// Adds every CID reachable from `roots` (roots included) to `set`, walking
// each root with `options.Concurrency` workers and calling
// `options.on_member` for each CID it adds. CIDs are validated before they
// are fetched; a validation failure ends the walks with the message that
// tells the user how to list such hashes.
Error Descendants(const ContextPtr& ctx, const merkledag::LinkFetcher& fetch, cid::Set* set,
                  const std::vector<Cid>& roots,
                  const ColoredSetOptions& options = ColoredSetOptions());

}  // namespace nolt::gc

#endif  // NOLT_GC_GC_H_
