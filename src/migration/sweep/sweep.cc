#include "migration/sweep/sweep.h"

#include <string>

#include "base/format.h"
#include "base/task_group.h"
#include "blockkeys/block_key.h"
#include "gc/gc.h"
#include "merkledag/builtin_codecs.h"
#include "merkledag/offline_dag.h"
#include "migration/common/prefixes.h"
#include "pinner/dspinner/dspinner.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

const Error ErrIncompleteSweep = Error::New("the sweep could not walk every reachable block");

namespace {
// The pair queue was closed under the sweep: its consumer has stopped.
const Error ErrPairsClosed = Error::New("swap queue closed during the sweep");
}  // namespace

namespace {

// Capacity of the queue of reachability results.
constexpr size_t kResultQueueSize = 10;

// Stands in for a pin store that could not be opened, so that the file
// tree is still walked.
class NoPins final : public pin::Pinner {
 public:
  Error DirectKeys(const ContextPtr&, std::vector<Cid>* keys) override {
    keys->clear();
    return Error();
  }
  Error Flush(const ContextPtr&) override { return Error(); }
  Error InternalPins(const ContextPtr&, std::vector<Cid>* keys) override {
    keys->clear();
    return Error();
  }
  Error RecursiveKeys(const ContextPtr&, std::vector<Cid>* keys) override {
    keys->clear();
    return Error();
  }
};

// What the sweep could not walk.
struct Shortfall {
  uint64_t nodes = 0;   // nodes whose links could not be read
  uint64_t others = 0;  // anything else: the root, the pins, a walk, the listing
};

// What one sweep walks with: the DAG service, the pin store, and the
// presence filter's fill (empty when the filter fills nothing).
struct Walk {
  std::shared_ptr<pin::Pinner> pinner;
  std::shared_ptr<merkledag::DagService> dag;
  std::function<Error()> filter_fill;
};

Error DagAndPinner(const ContextPtr& ctx, const std::shared_ptr<Batching>& store, Walk* walk,
                   bool* dag_ok) {
  // Normally done at process start; here too, so that the sweep never runs
  // without the built-in decoders (later calls do nothing).
  merkledag::RegisterBuiltinCodecs();
  *dag_ok = false;
  if (Error err = merkledag::NewOfflineDagService(ctx, store, &walk->dag, &walk->filter_fill)) {
    return err;
  }
  *dag_ok = true;
  return dspinner::New(ctx, store, walk->dag, &walk->pinner);
}

// The file-tree root, walked best effort, joins `roots` when there is one.
void AddFileTreeRoot(const std::shared_ptr<Batching>& store, std::vector<Cid>* roots,
                     Shortfall* missed) {
  Cid root;
  if (Error err = ReadFileTreeRoot(store, &root)) {
    if (Is(err, ErrNotFound)) {
      // No file tree: the pins alone say what is reachable.
      stump::PrintError("empty MFS root");
    } else {
      stump::PrintError(err);
      missed->others++;
    }
    return;
  }
  stump::Print("MFS Root: %s\n", root);
  roots->push_back(root);
}

// The pair of a reachable CID: its version-11 and version-12 block keys.
Swap PairOf(const Cid& c) {
  return Swap{BlocksPrefix().Child(CidToDsKey(c)),
              BlocksPrefix().Child(MultihashToDsKey(c.HashView()))};
}

// Walks from the pins and `roots`, sending the pair of every version-1 CID
// reached into `swaps`; counts in `*missed` what could not be walked.
// Returns the walk's own error (ErrPairsClosed when the caller closed the
// queue).
Error WalkReachable(const ContextPtr& ctx, Walk* walk, const std::vector<Cid>& roots,
                    Channel<Swap>* swaps, const SweepOptions& options, Shortfall* missed) {
  Channel<gc::Result> results(kResultQueueSize);
  TaskGroup logging;
  logging.Go([&results, missed, &ctx] {
    while (auto r = results.Recv()) {
      // Interrupted: what the cancelled reads could not walk says nothing.
      if (ctx->Done()) continue;
      if (!r->key_removed.Defined()) {
        missed->others++;
        stump::PrintError(r->err);
      } else if (++missed->nodes <= kMaxUnwalkedLines) {
        stump::PrintError(r->err);
      }
    }
  });
  gc::ColoredSetOptions colored;
  colored.concurrency = options.readers;
  colored.on_member = [&](const Cid& c) -> Error {
    if (options.on_walked) options.on_walked(1);
    if (c.Version() == 0) return Error();
    // A caller that stops taking pairs (an interrupted run) closes the
    // queue; the walk then ends.
    if (!swaps->Send(PairOf(c))) return ErrPairsClosed;
    return Error();
  };
  // The pairs go out as the walk finds them; no set of Cid values is kept.
  Error err = gc::ColoredSet(ctx, *walk->pinner, *walk->dag, roots, results, nullptr, colored);
  results.Close();
  // Logging has ended before `missed` is read by the caller.
  if (Error log_err = logging.Wait()) return log_err;
  if (missed->nodes > kMaxUnwalkedLines) {
    stump::PrintError("%d more blocks could not be walked", missed->nodes - kMaxUnwalkedLines);
  }
  return err;
}

// The sweep's error for what it missed: ErrIncompleteSweep with what and
// the way out.
Error IncompleteSweep(const Shortfall& missed) {
  std::string what;
  if (missed.nodes > 0) {
    what = Format("%d %s could not be walked", missed.nodes,
                  missed.nodes == 1 ? "block" : "blocks");
  }
  if (missed.others > 0) {
    what += Format("%s%d %s as printed above", what.empty() ? "" : " and ", missed.others,
                   missed.others == 1 ? "failure" : "failures");
  }
  return Errorf(
      "%w: %s; blocks reachable only through them keep no version-11 key. Repair and run "
      "again, or set %s=true to revert without them",
      ErrIncompleteSweep, what, kAllowIncompleteSweepEnv);
}

Error Sweep(const ContextPtr& ctx, Channel<Swap>* swaps, const std::shared_ptr<Batching>& store,
            const SweepOptions& options, Walk* walk) {
  Shortfall missed;
  std::vector<Cid> best_effort;
  AddFileTreeRoot(store, &best_effort, &missed);
  bool dag_ok = false;
  if (Error err = DagAndPinner(ctx, store, walk, &dag_ok)) {
    stump::PrintError(err);
    missed.others++;
    if (!dag_ok) {
      return options.allow_incomplete ? Error() : Errorf("%w: %v", ErrIncompleteSweep, err);
    }
    walk->pinner = std::make_shared<NoPins>();
  }
  Error err = WalkReachable(ctx, walk, best_effort, swaps, options, &missed);
  // Stopped by the caller or interrupted: nothing to tell.
  if (Is(err, ErrPairsClosed)) return err;
  if (ctx->Done()) return ctx->Err();
  if (err && !Is(err, gc::ErrCannotFetchAllLinks)) {
    // A pin listing or the pair queue: the walk stopped early.
    stump::PrintError(err);
    missed.others++;
  }
  if (!err && walk->filter_fill) {
    // The walk is over and nothing it found came from an unfinished filter
    // (an inactive one sends every request to the store): stop the fill
    // rather than wait for a second listing of every block. A fill that
    // has already failed may hide a failing store and is reported.
    if (Error fill_err = walk->filter_fill(); fill_err && !ctx->Done()) {
      stump::PrintError(fill_err);
      missed.others++;
    }
  }
  if (missed.nodes == 0 && missed.others == 0) return Error();
  if (options.allow_incomplete) return Error();
  return IncompleteSweep(missed);
}

}  // namespace

Error ReadFileTreeRoot(const std::shared_ptr<Batching>& store, Cid* root) {
  *root = Cid();
  std::string value;
  if (Error err = store->Get(NewKey(kMfsRootKey), &value)) return err;
  Cid c;
  if (Error err = cid::Cast(value, &c)) {
    stump::PrintError(err);
    return err;
  }
  *root = std::move(c);
  return Error();
}

Error OpenPinner(const ContextPtr& ctx, const std::shared_ptr<Batching>& store,
                 std::shared_ptr<pin::Pinner>* pinner,
                 std::shared_ptr<merkledag::DagService>* dag) {
  Walk walk;
  bool dag_ok = false;
  Error err = DagAndPinner(ctx, store, &walk, &dag_ok);
  *pinner = std::move(walk.pinner);
  *dag = std::move(walk.dag);
  return err;
}

Error WalkPinsAndFileTree(const ContextPtr& ctx, Channel<Swap>* swaps,
                          const std::shared_ptr<Batching>& store, const SweepOptions& options) {
  // Declared before the context's guard, so that the context is cancelled
  // (stopping the presence-filter fill) before they are destroyed.
  Walk walk;
  auto [walk_ctx, cancel] = Context::WithCancel(ctx);
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } guard{cancel};
  return Sweep(walk_ctx, swaps, store, options, &walk);
}

}  // namespace nolt::migration
