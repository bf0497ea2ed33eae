// The plan's stopwatch: a steady clock read in seconds, threads timed as a
// whole, and the median that a repeated timing keeps.
#ifndef NOLT_MIGRATION_PLAN_CLOCK_H_
#define NOLT_MIGRATION_PLAN_CLOCK_H_

#include <chrono>
#include <functional>
#include <span>

#include "base/error.h"

namespace nolt::migration {

using PlanClock = std::chrono::steady_clock;

// Seconds from `t` to now.
inline double SecondsSince(PlanClock::time_point t) {
  return std::chrono::duration<double>(PlanClock::now() - t).count();
}

// Runs fn(t) for t in [0, threads) on threads of their own and returns when
// all are done: the elapsed time of the whole in *seconds, and the first
// failure.
Error TimeThreads(int threads, const std::function<Error(int)>& fn, double* seconds);

// The middle value of `v` (of an even count, the upper of the two); 0 when
// empty.
double Median(std::span<const double> v);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_CLOCK_H_
