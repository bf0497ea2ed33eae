/*
 * Turns measured costs into the plan's run estimates and a one-sentence worker recommendation,
 * both left in the caller's plan.
 */
#include "migration/plan/advice.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "migration/plan/plan_text.h"
#include "migration/run/tuning.h"

namespace nolt::migration {

void EstimateAndAdvise(const plan::Work& work, const plan::Costs& costs, plan::Plan* out) {
  const int many = std::max(8, out->workers);
  // The given count joins only when it differs from both: 4 workers give 1, 4, 8, while 12 make
  // many 12 and give 1, 12.
  std::vector<int> counts{1, many};
  if (out->workers != 1 && out->workers != many) counts.push_back(out->workers);
  std::sort(counts.begin(), counts.end());
  for (int n : counts) out->estimates.push_back(plan::EstimateRun(work, costs, n));
  // The choice is offered 1 and many only, both estimated above, so the lookups below have an
  // entry to find.
  out->advice_workers = plan::AdviseWorkers(work, costs, {1, many});
  const plan::Estimate* one = plan::EstimateFor(out->estimates, 1);
  const plan::Estimate* best = plan::EstimateFor(out->estimates, out->advice_workers);
  if (out->advice_workers == 1) {
    out->advice = Format("use 1 worker: %d would take about %s against %s with 1 (more workers "
                         "only for a gain of a tenth)",
                         many, PlanSeconds(plan::EstimateFor(out->estimates, many)->seconds),
                         PlanSeconds(one->seconds));
  } else {
    out->advice = Format("use %d workers (%s=%d): about %s against %s with 1",
                         out->advice_workers, kNWorkersEnv, out->advice_workers,
                         PlanSeconds(best->seconds), PlanSeconds(one->seconds));
  }
}

}  // namespace nolt::migration
