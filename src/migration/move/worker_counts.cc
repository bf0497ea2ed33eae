/*
 * Sums the tasks' counts; the list of already moved pairs is capped, their number is not.
 */
#include "migration/move/worker_counts.h"

#include <utility>

namespace nolt::migration {

void WorkerCounts::Add(WorkerCounts other) {
  handled += other.handled;
  failed += other.failed;
  already += other.already;
  for (Swap& s : other.already_pairs) {
    // With 990 listed and 20 arriving, 10 are kept, though `already` grew by 20.
    if (already_pairs.size() >= kMaxAlreadyListed) break;
    already_pairs.push_back(std::move(s));
  }
}

void WorkerCounts::AddAlready(const Key& from, const Key& to) {
  already++;
  if (already_pairs.size() < kMaxAlreadyListed) already_pairs.push_back(Swap{from, to});
}

}  // namespace nolt::migration
