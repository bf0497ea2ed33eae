// The plan's stopwatch: a steady clock, read in seconds.
#ifndef NOLT_MIGRATION_PLAN_CLOCK_H_
#define NOLT_MIGRATION_PLAN_CLOCK_H_

#include <chrono>

namespace nolt::migration {

using PlanClock = std::chrono::steady_clock;

// Seconds from `t` to now.
inline double SecondsSince(PlanClock::time_point t) {
  return std::chrono::duration<double>(PlanClock::now() - t).count();
}

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_CLOCK_H_
