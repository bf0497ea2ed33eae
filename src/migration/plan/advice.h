// The plan's estimates and its advice: the run estimated (tools/plan/
// model.h) with 1 worker, with "many" (max(8, the workers given)) and
// with the workers given, and the worker count to use in words.
// A pure function; safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_ADVICE_H_
#define NOLT_MIGRATION_PLAN_ADVICE_H_

#include "tools/plan/model.h"
#include "tools/plan/plan_file.h"

namespace nolt::migration {

// Fills out->estimates (by worker count, ascending), out->advice_workers
// and out->advice; reads out->workers.
void EstimateAndAdvise(const plan::Work& work, const plan::Costs& costs, plan::Plan* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_ADVICE_H_
