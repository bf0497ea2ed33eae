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
    if (options.on_member) {
      if (Error err = options.on_member(cid)) return err;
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

namespace {

// The walks of one ColoredSet call and what they share: the visit into the
// set, the output queue, whether a walk missed some links, and the first
// failure of the caller's hook. `options` must outlive it.
class ColoredWalks {
 public:
  ColoredWalks(const ContextPtr& ctx, NodeGetter& getter, Channel<Result>& output,
               merkledag::VisitFunc visit, const ColoredSetOptions& options)
      : ctx_(ctx), getter_(getter), output_(output), visit_(std::move(visit)),
        walk_options_(options) {
    // A failure of the caller's hook ends everything, not just one walk.
    if (options.on_member) {
      walk_options_.on_member = [this, &hook = options.on_member](const Cid& c) {
        Error err = hook(c);
        if (err) {
          std::lock_guard<std::mutex> l(member_mu_);
          if (!member_err_) member_err_ = err;
        }
        return err;
      };
    }
  }

  // The links of a CID, or (when they cannot be read) none: the failure
  // is reported and the CID treated as a leaf; with `tolerate_missing` a
  // missing block is no failure.
  merkledag::LinkFetcher Fetcher(bool tolerate_missing) {
    return [this, tolerate_missing](const ContextPtr& c, const Cid& cid, std::vector<Link>* links) {
      Error err = GetLinks(c, getter_, cid, links);
      if (!err) return Error();
      links->clear();
      if (tolerate_missing && Is(err, merkledag::ErrNotFound)) return Error();
      failed_.store(true, std::memory_order_relaxed);
      Error send_err;
      if (!Report(c, output_, cid, CannotFetchLinksError(cid, err), &send_err)) return send_err;
      return Error();
    };
  }

  // Walks from `roots`. A failed walk is reported and marks the set
  // incomplete; the hook's failure, the context's end or a failed report
  // is returned.
  Error Walk(const merkledag::LinkFetcher& fetch, const std::vector<Cid>& roots) {
    Error err = DescendantsVisiting(ctx_, fetch, visit_, roots, walk_options_);
    if (!err) return Error();
    if (Error hook_err = HookFailure()) return hook_err;
    // The context ending is the caller's own doing, not a walk failure.
    if (ctx_->Done()) return ctx_->Err();
    failed_.store(true, std::memory_order_relaxed);
    Error send_err;
    if (!Report(ctx_, output_, Cid(), err, &send_err)) return send_err;
    return Error();
  }

  bool incomplete() const { return failed_.load(std::memory_order_relaxed); }

 private:
  Error HookFailure() {
    std::lock_guard<std::mutex> l(member_mu_);
    return member_err_;
  }

  const ContextPtr& ctx_;
  NodeGetter& getter_;
  Channel<Result>& output_;
  const merkledag::VisitFunc visit_;
  ColoredSetOptions walk_options_;
  std::atomic<bool> failed_{false};
  std::mutex member_mu_;
  Error member_err_;  // guarded by member_mu_
};

}  // namespace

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
  ColoredWalks walks(ctx, getter, output, visit, options);
  const merkledag::LinkFetcher strict = walks.Fetcher(false);
  const merkledag::LinkFetcher best_effort = walks.Fetcher(true);

  std::vector<Cid> keys;
  if (Error err = pinner.RecursiveKeys(ctx, &keys)) return err;
  if (Error err = walks.Walk(strict, keys)) return err;
  if (Error err = walks.Walk(best_effort, best_effort_roots)) return err;

  if (Error err = pinner.DirectKeys(ctx, &keys)) return err;
  for (const Cid& c : keys) {
    if (!visit(c) || !options.on_member) continue;
    if (Error err = options.on_member(c)) return err;
  }

  if (Error err = pinner.InternalPins(ctx, &keys)) return err;
  if (Error err = walks.Walk(strict, keys)) return err;

  if (walks.incomplete()) return ErrCannotFetchAllLinks;
  return Error();
}

}  // namespace nolt::gc
