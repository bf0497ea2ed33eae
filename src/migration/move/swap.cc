/*
 * Groups single pairs into batches, blocking only for the first pair of each.
 */
#include "migration/move/swap.h"

#include <optional>
#include <utility>

namespace nolt::migration {

void BatchPairs(Channel<Swap>* in, Channel<SwapBatch>* out, Context* ctx) {
  while (std::optional<Swap> first = in->Recv(ctx)) {
    SwapBatch batch;
    batch.reserve(kSwapBatch);
    batch.push_back(std::move(*first));
    while (batch.size() < kSwapBatch) {
      // Nothing queued ends the batch early: with 3 pairs waiting, 3 go out, not 256.
      std::optional<Swap> more = in->TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (!out->Send(std::move(batch), ctx)) return;
  }
}

}  // namespace nolt::migration
