// The scan of the forward run: lists every key below a prefix whose last
// element is the base32 text of a version-1 CID.
#include <optional>

#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "datastore/query/results.h"
#include "migration/ds_key.h"
#include "migration/swapper.h"
#include "migration/tuning.h"
#include "progress/progress.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

Error CidSwapper::Prepare(uint64_t* count) const {
  *count = 0;
  progress::ScanPhase(Prefix.String());
  query::Query q;
  q.prefix = Prefix.String();
  q.keys_only = true;
  query::ResultsPtr results;
  if (Error err = Store->Query(q, &results); err) return err;
  Channel<query::Result>* queue = &results->Next();
  Error err = runWorkers(NWorkers, [&] { return prepareWorker(queue); }, count);
  (void)results->Close();  // the listing's failures reached the workers as results
  return err;
}

WorkerCounts CidSwapper::prepareWorker(Channel<query::Result>* results) const {
  WorkerCounts c;
  while (std::optional<query::Result> r = results->Recv()) {
    // Interrupted: the rest of the listing is drained unread, so that its
    // producer ends; the run stops after the scan.
    if (Ctx && Ctx->Done()) continue;
    if (r->error) {
      stump::PrintError(r->error);
      c.failed++;
      continue;
    }
    progress::AddScanned();
    const Key old_key = NewKey(r->key);
    Cid cid;
    if (dsKeyToCid(NewKey(old_key.BaseNamespace()), &cid)) {
      stump::PrintVerbose("could not parse %s as a Cid", old_key);
      continue;
    }
    if (cid.Version() == 0) continue;  // already in the multihash form
    Key new_key = old_key.Parent().Child(NewKeyFromBinary(cid.HashView()));
    c.handled++;
    progress::AddVersion1();
    // False only when interrupted; the key is listed by the rerun.
    if (SwapCh != nullptr) (void)SwapCh->Send(Swap{old_key, std::move(new_key)}, Ctx.get());
  }
  return c;
}

}  // namespace nolt::migration
