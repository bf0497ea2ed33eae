#include "gc/gc.h"

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "blockservice/validate_cid.h"
#include "format/get_links.h"
#include "gc/visited_set.h"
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
bool Report(const ContextPtr& ctx, Channel<Result>& output, const Cid& key, const Error& err,
            Error* failed) {
  if (output.Send(Result{key, err}, ctx.get())) return true;
  *failed = ctx->Err() ? ctx->Err() : Error::New("output queue closed");
  return false;
}

}  // namespace

namespace {

Error DescendantsVisiting(const ContextPtr& ctx, const merkledag::LinkFetcher& fetch,
                          const merkledag::VisitFunc& visit, const std::vector<Cid>& roots,
                          const ColoredSetOptions& options) {
  // The walk fetches exactly the CIDs that its visit found new, each once
  // and outside its lock: the place to hand new members on.
  const merkledag::LinkFetcher verified = [&fetch, &options](const ContextPtr& c, const Cid& cid,
                                                             std::vector<Link>* links) {
    if (options.OnMember) {
      if (Error err = options.OnMember(cid)) return err;
    }
    if (Error err = blockservice::ValidateCid(cid)) return err;
    return fetch(c, cid, links);
  };
  merkledag::WalkOptions walk_options;
  walk_options.concurrency = options.concurrency;
  for (const Cid& root : roots) {
    Error err = merkledag::Walk(ctx, verified, root, visit, walk_options);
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

}  // namespace

Error Descendants(const ContextPtr& ctx, const merkledag::LinkFetcher& fetch, cid::Set* set,
                  const std::vector<Cid>& roots, const ColoredSetOptions& options) {
  return DescendantsVisiting(ctx, fetch, [set](const Cid& c) { return set->Visit(c); }, roots,
                             options);
}

Error ColoredSet(const ContextPtr& ctx, pin::Pinner& pinner, NodeGetter& getter,
                 const std::vector<Cid>& best_effort_roots, Channel<Result>& output,
                 cid::Set* set, const ColoredSetOptions& options) {
  // Members go to the caller's set, or (when the caller keeps none) to a
  // compact one. Either is touched only under the walk's lock or between
  // walks.
  VisitedSet compact;
  if (set != nullptr) *set = cid::Set();
  const merkledag::VisitFunc visit = [set, &compact](const Cid& c) {
    return set != nullptr ? set->Visit(c) : compact.Visit(c.KeyString());
  };
  std::atomic<bool> failed{false};

  // A failure of the caller's hook ends everything, not just one walk.
  std::mutex member_mu;
  Error member_err;
  ColoredSetOptions walk_options = options;
  if (options.OnMember) {
    walk_options.OnMember = [&](const Cid& c) {
      Error err = options.OnMember(c);
      if (err) {
        std::lock_guard<std::mutex> l(member_mu);
        if (!member_err) member_err = err;
      }
      return err;
    };
  }
  auto hook_failure = [&] {
    std::lock_guard<std::mutex> l(member_mu);
    return member_err;
  };

  // A CID whose links cannot be read is reported and treated as a leaf.
  auto make_fetcher = [&](bool tolerate_missing) -> merkledag::LinkFetcher {
    return [&, tolerate_missing](const ContextPtr& c, const Cid& cid, std::vector<Link>* links) {
      Error err = GetLinks(c, getter, cid, links);
      if (!err) return Error();
      links->clear();
      if (tolerate_missing && Is(err, merkledag::ErrNotFound)) return Error();
      failed.store(true, std::memory_order_relaxed);
      Error send_err;
      if (!Report(c, output, cid, CannotFetchLinksError(cid, err), &send_err)) return send_err;
      return Error();
    };
  };
  const merkledag::LinkFetcher strict = make_fetcher(false);
  const merkledag::LinkFetcher best_effort = make_fetcher(true);

  // A failed walk is reported and marks the set incomplete.
  auto walk = [&](const merkledag::LinkFetcher& fetch, const std::vector<Cid>& roots) -> Error {
    Error err = DescendantsVisiting(ctx, fetch, visit, roots, walk_options);
    if (!err) return Error();
    if (Error hook_err = hook_failure()) return hook_err;
    // The context ending is the caller's own doing, not a walk failure.
    if (ctx->Done()) return ctx->Err();
    failed.store(true, std::memory_order_relaxed);
    Error send_err;
    if (!Report(ctx, output, Cid(), err, &send_err)) return send_err;
    return Error();
  };

  std::vector<Cid> keys;
  if (Error err = pinner.RecursiveKeys(ctx, &keys)) return err;
  if (Error err = walk(strict, keys)) return err;
  if (Error err = walk(best_effort, best_effort_roots)) return err;

  if (Error err = pinner.DirectKeys(ctx, &keys)) return err;
  for (const Cid& c : keys) {
    if (!visit(c) || !options.OnMember) continue;
    if (Error err = options.OnMember(c)) return err;
  }

  if (Error err = pinner.InternalPins(ctx, &keys)) return err;
  if (Error err = walk(strict, keys)) return err;

  if (failed.load(std::memory_order_relaxed)) return ErrCannotFetchAllLinks;
  return Error();
}

}  // namespace nolt::gc
