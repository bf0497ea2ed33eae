#include "migration/sweep/sweep.h"

#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/strconv.h"
#include "base/task_group.h"
#include "blockkeys/block_key.h"
#include "gc/gc.h"
#include "merkledag/builtin_codecs.h"
#include "merkledag/offline_dag.h"
#include "pinner/dspinner/dspinner.h"
#include "progress/progress.h"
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

const Key& BlocksPrefix() {
  static const Key* k = new Key(NewKey("/blocks"));
  return *k;
}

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

Error DagAndPinner(const ContextPtr& ctx, const std::shared_ptr<Batching>& store,
                   std::shared_ptr<pin::Pinner>* pinner,
                   std::shared_ptr<merkledag::DagService>* dag,
                   std::function<Error()>* filter_fill, bool* dag_ok) {
  // Normally done at process start; here too, so that the sweep never runs
  // without the built-in decoders (later calls do nothing).
  merkledag::RegisterBuiltinCodecs();
  *dag_ok = false;
  if (Error err = merkledag::NewOfflineDagService(ctx, store, dag, filter_fill)) return err;
  *dag_ok = true;
  return dspinner::New(ctx, store, *dag, pinner);
}

Error sweep(const ContextPtr& ctx, Channel<Swap>* swaps, const std::shared_ptr<Batching>& store,
            const SweepOptions& options, std::shared_ptr<pin::Pinner>* pinner,
            std::shared_ptr<merkledag::DagService>* dag) {
  Shortfall missed;
  std::vector<Cid> best_effort;
  Cid root;
  if (Error err = getMFSRoot(store, &root)) {
    if (Is(err, ErrNotFound)) {
      // No file tree: the pins alone say what is reachable.
      stump::PrintError("empty MFS root");
    } else {
      stump::PrintError(err);
      missed.others++;
    }
  } else {
    stump::Print("MFS Root: %s\n", root);
    best_effort.push_back(root);
  }

  std::function<Error()> filter_fill;
  bool dag_ok = false;
  if (Error err = DagAndPinner(ctx, store, pinner, dag, &filter_fill, &dag_ok)) {
    stump::PrintError(err);
    missed.others++;
    if (!dag_ok) return options.AllowIncomplete ? Error() : Errorf("%w: %v", ErrIncompleteSweep, err);
    *pinner = std::make_shared<NoPins>();
  }

  Channel<gc::Result> results(kResultQueueSize);
  TaskGroup logging;
  logging.Go([&results, &missed] {
    while (auto r = results.Recv()) {
      if (!r->key_removed.Defined()) {
        missed.others++;
        stump::PrintError(r->err);
      } else if (++missed.nodes <= kMaxUnwalkedLines) {
        stump::PrintError(r->err);
      }
    }
  });

  gc::ColoredSetOptions walk;
  walk.concurrency = options.Readers;
  walk.on_member = [&](const Cid& c) -> Error {
    if (options.OnWalked) options.OnWalked(1);
    if (c.Version() == 0) return Error();
    Swap s{BlocksPrefix().Child(NewKeyFromBinary(c.KeyString())),
           BlocksPrefix().Child(MultihashToDsKey(c.HashView()))};
    // A caller that stops taking pairs (an interrupted run) closes the
    // queue; the walk then ends.
    if (!swaps->Send(std::move(s))) return ErrPairsClosed;
    return Error();
  };
  // The pairs go out as the walk finds them; no set of Cid values is kept.
  Error err = gc::ColoredSet(ctx, **pinner, **dag, best_effort, results, nullptr, walk);
  results.Close();
  // Logging has ended before `missed` is read below.
  if (Error log_err = logging.Wait()) return log_err;
  if (missed.nodes > kMaxUnwalkedLines) {
    stump::PrintError("%d more blocks could not be walked", missed.nodes - kMaxUnwalkedLines);
  }
  // Stopped by the caller: nothing to tell it.
  if (Is(err, ErrPairsClosed)) return err;
  if (err && !Is(err, gc::ErrCannotFetchAllLinks)) {
    // A pin listing, the context or the pair queue: the walk stopped early.
    stump::PrintError(err);
    missed.others++;
  }
  if (!err && filter_fill) {
    // The walk is over and nothing it found came from an unfinished filter
    // (an inactive one sends every request to the store): stop the fill
    // rather than wait for a second listing of every block. A fill that
    // has already failed may hide a failing store and is reported.
    if (Error fill_err = filter_fill(); fill_err && !ctx->Done()) {
      stump::PrintError(fill_err);
      missed.others++;
    }
  }
  if (missed.nodes == 0 && missed.others == 0) return Error();
  if (options.AllowIncomplete) return Error();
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

}  // namespace

Error SweepOptionsFromEnv(SweepOptions* options) {
  *options = SweepOptions();
  options->OnWalked = [](uint64_t n) { progress::AddWalked(n); };
  const char* v = std::getenv(kAllowIncompleteSweepEnv);
  if (v == nullptr) return Error();
  if (Error err = ParseBool(v, &options->AllowIncomplete); err) {
    return Errorf("%s: %w", kAllowIncompleteSweepEnv, err);
  }
  return Error();
}

Error getMFSRoot(const std::shared_ptr<Batching>& store, Cid* root) {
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

Error getPinner(const ContextPtr& ctx, const std::shared_ptr<Batching>& store,
                std::shared_ptr<pin::Pinner>* pinner,
                std::shared_ptr<merkledag::DagService>* dag) {
  std::function<Error()> filter_fill;
  bool dag_ok = false;
  return DagAndPinner(ctx, store, pinner, dag, &filter_fill, &dag_ok);
}

Error walkPinsAndMFS(Channel<Swap>* swaps, const std::shared_ptr<Batching>& store) {
  SweepOptions options;
  if (Error err = SweepOptionsFromEnv(&options)) return err;
  return walkPinsAndMFS(swaps, store, options);
}

Error walkPinsAndMFS(Channel<Swap>* swaps, const std::shared_ptr<Batching>& store,
                     const SweepOptions& options) {
  // Declared before the context's guard, so that the context is cancelled
  // (stopping the presence-filter fill) before they are destroyed.
  std::shared_ptr<pin::Pinner> pinner;
  std::shared_ptr<merkledag::DagService> dag;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } guard{cancel};
  return sweep(ctx, swaps, store, options, &pinner, &dag);
}

}  // namespace nolt::migration
