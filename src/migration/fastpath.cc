// Placeholder until the direct-rename worker is built: no stack qualifies,
// so every worker uses the generic datastore logic.
#include "migration/fastpath.h"

namespace nolt::migration {

Error IsBasicFlatFSBlockstore(const std::shared_ptr<Batching>&, FlatFSBlockstore*) {
  static const Error kUnsupported = Error::New("not a supported FlatFS config");
  return kUnsupported;
}

WorkerCounts swapWorkerFlatFS(const CidSwapper& swapper, const FlatFSBlockstore&,
                              Channel<Swap>* swaps) {
  return swapper.swapWorkerDS(swaps, /*reverse=*/false);
}

}  // namespace nolt::migration
