// Walk: visits every CID reachable from a root, fetching the links of each
// newly visited CID. With a concurrency above 1, up to that many worker
// tasks fetch at once and a coordinator (the caller's task) hands out work
// first in, first out, so the walk goes roughly breadth first. The visit
// callback runs under the walk's lock, before the fetch, so a CID reached
// again is neither fetched nor expanded again. The queue of items waiting
// for a worker is bounded (kMaxPendingItems); beyond it workers keep new
// items themselves and walk them depth first, so memory stays bounded by
// the workers times the links along a path, not by the width of the DAG.
//
// Every worker has ended when Walk returns.
#ifndef NOLT_MERKLEDAG_WALK_H_
#define NOLT_MERKLEDAG_WALK_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "blockkeys/cid.h"
#include "format/node.h"

namespace nolt::merkledag {

// The links of one CID. Must be safe for concurrent use.
using LinkFetcher =
    std::function<Error(const ContextPtr& ctx, const Cid& cid, std::vector<Link>* links)>;
// True when the CID is new and its links are to be fetched.
using VisitFunc = std::function<bool(const Cid& cid)>;

struct WalkOptions {
  bool skip_root = false;
  int concurrency = 1;
  // May replace a fetch error (returning success skips the CID's links).
  std::function<Error(const Error&)> error_handler;
};

// The number of fetching workers of a concurrent walk.
inline constexpr int kDefaultConcurrentFetch = 32;

// The most items a concurrent walk's shared queue holds; links found
// beyond it wait with the worker that found them (see walk.cc).
inline constexpr size_t kMaxPendingItems = 4096;

inline WalkOptions Concurrent() {
  WalkOptions o;
  o.concurrency = kDefaultConcurrentFetch;
  return o;
}

// The first fetch error ends the walk and is returned; so is the context's
// error when `ctx` ends first.
Error Walk(const ContextPtr& ctx, const LinkFetcher& fetch, const Cid& root,
           const VisitFunc& visit, const WalkOptions& options = Concurrent());

}  // namespace nolt::merkledag

#endif  // NOLT_MERKLEDAG_WALK_H_
