#include "migration/sweep.h"

#include "base/task_group.h"
#include "blockkeys/block_key.h"
#include "blockkeys/cid_set.h"
#include "gc/gc.h"
#include "merkledag/builtin_codecs.h"
#include "merkledag/offline_dag.h"
#include "pinner/dspinner/dspinner.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// Capacity of the queue of reachability results.
constexpr size_t kResultQueueSize = 10;

const Key& BlocksPrefix() {
  static const Key* k = new Key(NewKey("/blocks"));
  return *k;
}

Error sweep(const ContextPtr& ctx, Channel<Swap>* swaps, const std::shared_ptr<Batching>& store,
            std::shared_ptr<pin::Pinner>* pinner, std::shared_ptr<merkledag::DagService>* dag) {
  Cid root;
  if (Error err = getMFSRoot(store, &root)) {
    if (Is(err, ErrNotFound)) {
      stump::PrintError("empty MFS root");
    } else {
      stump::PrintError(err);
    }
    return err;
  }
  stump::Print("MFS Root: %s\n", root);
  const std::vector<Cid> best_effort{root};

  if (Error err = getPinner(ctx, store, pinner, dag)) return err;

  Channel<gc::Result> results(kResultQueueSize);
  TaskGroup logging;
  logging.Go([&results] {
    while (auto r = results.Recv()) stump::PrintError(r->Err);
  });
  cid::Set set;
  Error err = gc::ColoredSet(ctx, **pinner, **dag, best_effort, results, &set);
  results.Close();
  (void)logging.Wait();  // the logger only prints
  if (err) return err;

  return set.ForEach([&](const Cid& c) -> Error {
    if (c.Version() == 0) return Error();
    Swap s{BlocksPrefix().Child(NewKeyFromBinary(c.KeyString())),
           BlocksPrefix().Child(MultihashToDsKey(c.HashView()))};
    // The queue is closed only by its producer, the caller; a refused send
    // cannot happen, but must not go unnoticed.
    if (!swaps->Send(std::move(s))) return Error::New("swap queue closed during the sweep");
    return Error();
  });
}

}  // namespace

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
  // Normally done at process start; here too, so that the sweep never runs
  // without the built-in decoders (later calls do nothing).
  merkledag::RegisterBuiltinCodecs();
  if (Error err = merkledag::NewOfflineDagService(ctx, store, dag)) return err;
  return dspinner::New(ctx, store, *dag, pinner);
}

Error walkPinsAndMFS(Channel<Swap>* swaps, const std::shared_ptr<Batching>& store) {
  // Declared before the context's guard, so that the context is cancelled
  // (stopping the presence-filter fill) before they are destroyed.
  std::shared_ptr<pin::Pinner> pinner;
  std::shared_ptr<merkledag::DagService> dag;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } guard{cancel};
  return sweep(ctx, swaps, store, &pinner, &dag);
}

}  // namespace nolt::migration
