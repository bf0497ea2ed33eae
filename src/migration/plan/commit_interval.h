// The journal commit interval of a file system, for the plan's estimate
// of the journal's rewrites.
#ifndef NOLT_MIGRATION_PLAN_COMMIT_INTERVAL_H_
#define NOLT_MIGRATION_PLAN_COMMIT_INTERVAL_H_

#include <string>

#include "base/filesystem.h"

namespace nolt::migration {

// The seconds between journal commits of the file system holding `dir`:
// the "commit=" mount option of the longest mount point covering it in
// /proc/self/mountinfo, or the usual 5 when not given (or unreadable).
double CommitInterval(FileSystem& fs, const std::string& dir);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_COMMIT_INTERVAL_H_
