// The plan as the operator reads it: the lines nolt-checkrepo -plan
// prints. Pure functions; safe for concurrent use.
#ifndef NOLT_MIGRATION_PLAN_PLAN_TEXT_H_
#define NOLT_MIGRATION_PLAN_PLAN_TEXT_H_

#include <string>

#include "tools/plan/plan_file.h"

namespace nolt::migration {

// The lines printed for the operator, each ending in a newline.
std::string PlanText(const plan::Plan& plan);

// A duration as the plan prints it: "12.3s" under a minute, else the
// progress line's hours and minutes.
std::string PlanSeconds(double seconds);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_PLAN_TEXT_H_
