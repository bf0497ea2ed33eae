/*
 * Estimates and judges the free space for the work in the tally, then leaves value bytes in
 * store_work, which the store samples later divide by the key count to size their batches.
 */
#include "migration/plan/space_plan.h"

#include <vector>

#include "base/format.h"

namespace nolt::migration {

namespace {

// The mean value size of the generic keys, for their commits.
void AddValueBytes(Batching& stack, const PlanTarget& target, PlanTally* tally) {
  for (const PrefixWork& w : tally->prefix_work) {
    const int owner = Owner(target.stores, w.prefix.String());
    if (owner < 0 || w.direct || w.sample.empty()) continue;
    uint64_t bytes = 0, n = 0;
    for (const Key& k : w.sample) {
      int64_t size = 0;
      // Keys whose size cannot be read, or is zero, stay out of both the sum and the count.
      if (!stack.GetSize(k, &size) && size > 0) {
        bytes += static_cast<uint64_t>(size);
        n++;
      }
    }
    // The integer mean is scaled to the prefix's full key count and added to what other prefixes
    // gave the same store: samples of 100 and 201 bytes give 150, so 1000 keys add 150000.
    if (n > 0) tally->store_work[owner].value_bytes += w.keys * (bytes / n);
  }
}

}  // namespace

Error PlanSpace(const SpacePlanOptions& o, const PlanTarget& target, plan::Plan* out,
                PlanTally* tally) {
  FileSystem& fs = *o.fs;
  std::vector<SpaceNeed> needs;
  const StatFunc stat = [&fs](const std::string& dir, FreeSpace* f, uint64_t* device) {
    return StatFileSystem(fs, dir, f, device);
  };
  const CopyPace pace{o.workers > 0 ? static_cast<uint64_t>(o.workers) : 1, o.sync_size};
  if (Error err = EstimateSpace(target.stores, tally->prefix_work, target.reverse, pace, o.stack,
                                stat, &needs);
      err) {
    return Errorf("checking the free space: %w", err);
  }
  for (const SpaceNeed& n : needs) {
    out->space.push_back(plan::SpacePlan{n.dir, n.bytes, n.files, n.free.bytes,
                                         n.free.file_limit ? n.free.files : 0});
  }
  // Too little space is recorded as text and planning goes on.
  if (Error err = CheckSpace(needs); err) out->space_problem = err.message();
  AddValueBytes(*o.stack, target, tally);
  return Error();
}

}  // namespace nolt::migration
