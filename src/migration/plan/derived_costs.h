// The costs the plan does not time directly but derives from those it
// did: the sweep's read per block from the walk, the listing's figure for
// its threads, the lookups' and the size measurement's gain from threads.
// A pure function; safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_DERIVED_COSTS_H_
#define NOLT_MIGRATION_PLAN_DERIVED_COSTS_H_

#include <cstdint>

#include "tools/plan/model.h"

namespace nolt::migration {

struct DerivedCostsInput {
  // The walk's seconds per node (read and decode, its 32 readers); 0 when
  // there was no walk.
  double walk_seconds_per_node = 0;
  // The flat-file block store whose size the run may measure: its block
  // files and shard directories; entries 0 when there is none.
  uint64_t flat_entries = 0;
  uint64_t flat_shard_dirs = 0;
  // Files the size measurement looks up in each shard directory
  // (flatfs::DiskUsageFilesAverage); <= 0: every entry.
  int files_average = 0;
  // The block files' lookups as timed (lookup.one is already derived
  // from them); empty when there were none.
  plan::LookupSample lookups;
};

// Fills costs->read_block (from the walk when there was one),
// readdir_entry.many, lookup.many/threads, lookup_cold and size_entry from the timed
// link, stat, lookup and readdir figures already in *costs.
void DeriveCosts(const DerivedCostsInput& in, plan::Costs* costs);

// The share of the flat-file store's files that its size measurement
// looks up (a sample of each directory's files when it has more): those
// the run's lookups then find cached.
double SizeLookupShare(const DerivedCostsInput& in);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_DERIVED_COSTS_H_
