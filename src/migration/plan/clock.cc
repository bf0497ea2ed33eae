/*
 * Times a group of threads from before the first start until all have finished, and finds medians
 * by partial sorting.
 */
#include "migration/plan/clock.h"

#include <algorithm>
#include <vector>

#include "base/task_group.h"

namespace nolt::migration {

Error TimeThreads(int threads, const std::function<Error(int)>& fn, double* seconds) {
  const PlanClock::time_point start = PlanClock::now();
  TaskGroup group;
  // fn can be held by reference because Wait comes before the return; t changes each pass, so it
  // is copied.
  for (int t = 0; t < threads; t++) group.Go([&fn, t] { return fn(t); });
  Error err = group.Wait();
  *seconds = SecondsSince(start);
  return err;
}

double Median(std::span<const double> v) {
  if (v.empty()) return 0;
  std::vector<double> sorted(v.begin(), v.end());
  // Only the middle element needs its sorted place: 3, 1, 9, 2 puts 3 at index 2.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  return sorted[sorted.size() / 2];
}

}  // namespace nolt::migration
