#include "progress/progress.h"
#include "gc/gc.h"

#include <atomic>

#include "base/format.h"
#include "blockservice/validate_cid.h"
#include "format/get_links.h"
#include "log/log.h"
#include "merkledag/merkledag.h"

namespace nolt::gc {

const Error ErrCannotFetchAllLinks =
    Error::New("garbage collection aborted: could not retrieve some links");

Error CannotFetchLinksError(const Cid& key, const Error& err) {
  return Error::Wrap(err, Format("could not retrieve links for %s: %s", key, err));
}

namespace {

const log::Logger& Log() {
  static const log::Logger& lg = log::GetLogger("gc");
  return lg;
}

// Sends `err` on the output; false (with the context's error in `*failed`)
// when the context ends before the queue takes it.
bool Report(const ContextPtr& ctx, Channel<Result>& output, const Error& err, Error* failed) {
  if (output.Send(Result{Cid(), err}, ctx.get())) return true;
  *failed = ctx->Err() ? ctx->Err() : Error::New("output queue closed");
  return false;
}

}  // namespace

Error Descendants(const ContextPtr& ctx, const merkledag::LinkFetcher& fetch, cid::Set* set,
                  const std::vector<Cid>& roots) {
  const merkledag::LinkFetcher verified = [&fetch](const ContextPtr& c, const Cid& cid,
                                                   std::vector<Link>* links) {
    if (Error err = blockservice::ValidateCid(cid)) return err;
    return fetch(c, cid, links);
  };
  const merkledag::VisitFunc visit = [set](const Cid& c) {
    const bool fresh = set->Visit(c);
    if (fresh) progress::AddWalked();
    return fresh;
  };
  for (const Cid& root : roots) {
    Error err = merkledag::Walk(ctx, verified, root, visit, merkledag::Concurrent());
    if (!err) continue;
    const std::string& text = err.message();
    if (text.find(blockservice::ErrBelowMinimumHashLength.message()) != std::string::npos ||
        text.find(blockservice::ErrPossiblyInsecureHashFunction.message()) != std::string::npos) {
      err = Errorf(
          "\"%s\"\nPlease run 'nolt pin verify' to list insecure hashes. If you want to read "
          "them, please downgrade your noltd to 0.4.13\n",
          text);
      Log().Error(err.message());
    }
    return err;
  }
  return Error();
}

Error ColoredSet(const ContextPtr& ctx, pin::Pinner& pinner, NodeGetter& getter,
                 const std::vector<Cid>& best_effort_roots, Channel<Result>& output,
                 cid::Set* set) {
  cid::Set colored;
  std::atomic<bool> failed{false};

  // A CID whose links cannot be read is reported and treated as a leaf.
  auto make_fetcher = [&](bool tolerate_missing) -> merkledag::LinkFetcher {
    return [&, tolerate_missing](const ContextPtr& c, const Cid& cid, std::vector<Link>* links) {
      Error err = GetLinks(c, getter, cid, links);
      if (!err) return Error();
      links->clear();
      if (tolerate_missing && Is(err, merkledag::ErrNotFound)) return Error();
      failed.store(true, std::memory_order_relaxed);
      Error send_err;
      if (!Report(c, output, CannotFetchLinksError(cid, err), &send_err)) return send_err;
      return Error();
    };
  };
  const merkledag::LinkFetcher strict = make_fetcher(false);
  const merkledag::LinkFetcher best_effort = make_fetcher(true);

  // A failed walk is reported and marks the set incomplete.
  auto walk = [&](const merkledag::LinkFetcher& fetch, const std::vector<Cid>& roots) -> Error {
    Error err = Descendants(ctx, fetch, &colored, roots);
    if (!err) return Error();
    failed.store(true, std::memory_order_relaxed);
    Error send_err;
    if (!Report(ctx, output, err, &send_err)) return send_err;
    return Error();
  };

  std::vector<Cid> keys;
  if (Error err = pinner.RecursiveKeys(ctx, &keys)) return err;
  if (Error err = walk(strict, keys)) return err;
  if (Error err = walk(best_effort, best_effort_roots)) return err;

  if (Error err = pinner.DirectKeys(ctx, &keys)) return err;
  for (const Cid& c : keys) colored.Add(c);

  if (Error err = pinner.InternalPins(ctx, &keys)) return err;
  if (Error err = walk(strict, keys)) return err;

  if (failed.load(std::memory_order_relaxed)) return ErrCannotFetchAllLinks;
  *set = std::move(colored);
  return Error();
}

}  // namespace nolt::gc
