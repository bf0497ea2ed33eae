#include "migration/plan/derived_costs.h"

#include <algorithm>

namespace nolt::migration {

namespace {

// Lookups in directory order are metadata work on the same inodes as the
// links: they gain from threads as the links did. The random reads'
// figure is a fallback only; it comes from a few operations a thread,
// where the threads' start can make "many" look slower than one, and
// more threads never make a lookup slower.
double ThreadGain(const plan::Costs& costs) {
  double gain = 1.0;
  if (costs.link.one > 0 && costs.link.threads > 1) {
    gain = costs.link.many / costs.link.one;
  } else if (costs.stat.one > 0) {
    gain = costs.stat.many / costs.stat.one;
  }
  return std::min(gain, 1.0);
}

}  // namespace

double SizeLookupShare(const DerivedCostsInput& in) {
  if (in.files_average <= 0 || in.flat_entries == 0) return 1.0;
  const double sampled = static_cast<double>(in.files_average) *
                         static_cast<double>(std::max<uint64_t>(in.flat_shard_dirs, 1));
  return std::min(1.0, sampled / static_cast<double>(in.flat_entries));
}

void DeriveCosts(const DerivedCostsInput& in, plan::Costs* costs) {
  if (in.walk_seconds_per_node > 0) {
    // The walk's own figure is the sweep's cost per block.
    costs->read_block.many = in.walk_seconds_per_node;
    costs->read_block.threads = 32;
    if (costs->read_block.one == 0) costs->read_block.one = in.walk_seconds_per_node;
  }
  costs->readdir_entry.many = costs->readdir_entry.one;
  costs->readdir_entry.threads = 1;
  const double thread_gain = ThreadGain(*costs);
  costs->lookup.threads = std::max(costs->stat.threads, costs->link.threads);
  // A cached lookup gains from threads as the links do; the cold part
  // (reading the inode) as the threads' cold lookups showed, when taken.
  const double warm = std::clamp(in.lookups.warm, 0.0, costs->lookup.one);
  const double cold = costs->lookup.one - warm;
  const double cold_gain = plan::ColdLookupThreadGain(in.lookups);
  costs->lookup_cold.one = cold;
  costs->lookup_cold.many = cold * (cold_gain >= 0 ? cold_gain : thread_gain);
  costs->lookup_cold.threads = costs->lookup.threads;
  costs->lookup.many = warm * thread_gain + costs->lookup_cold.many;
  // The size measurement reads every entry; its lookups spread over its
  // threads as the lookups do.
  const double share = SizeLookupShare(in);
  costs->size_entry.one = costs->readdir_entry.one + share * costs->lookup.one;
  costs->size_entry.many = costs->readdir_entry.one * thread_gain + share * costs->lookup.many;
  costs->size_entry.threads = costs->lookup.threads;
}

}  // namespace nolt::migration
