// The reverse run's walk from the pins and the file-tree root, run by the
// plan on its read-only stack: it counts the nodes reached and the pairs
// the sweep would restore instead of linking them, and stops after a
// budget of seconds.
//
// The console is redirected while it runs (the walk's lines are dropped,
// its error lines counted): one walk at a time per process.
#ifndef NOLT_MIGRATION_PLAN_REACHABLE_WALK_H_
#define NOLT_MIGRATION_PLAN_REACHABLE_WALK_H_

#include <cstdint>
#include <memory>

#include "datastore/datastore.h"

namespace nolt::migration {

struct Walked {
  uint64_t nodes = 0, version1 = 0;
  bool complete = true;
  uint64_t error_lines = 0;
  double seconds = 0;
};

// Walks from the pins of `store`; `out->complete` is false when the budget
// cut the walk short or it failed otherwise.
void WalkReachable(const std::shared_ptr<Batching>& store, double budget, Walked* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_REACHABLE_WALK_H_
