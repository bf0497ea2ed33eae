// The migration's tuning values: tasks per worker pool, bytes written by a
// generic worker between two syncs, and whether forward workers may rename
// flat-file blocks directly.
//
// They hold their defaults until LoadTuning reads the environment at process
// start, and are read-only once a run has started; tests may set them while
// no pool runs. Not safe to write while workers run.
#ifndef NOLT_MIGRATION_RUN_TUNING_H_
#define NOLT_MIGRATION_RUN_TUNING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "migration/move/move_options.h"

namespace nolt::migration {

inline constexpr int64_t kDefaultNWorkers = 1;
inline constexpr bool kDefaultEnableFlatFSFastPath = true;

inline constexpr char kNWorkersEnv[] = "NOLT_FS_MIGRATION_11_TO_12_NWORKERS";
inline constexpr char kSyncSizeEnv[] = "NOLT_FS_MIGRATION_11_TO_12_SYNC_SIZE_BYTES";
inline constexpr char kFastPathEnv[] = "NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH";
inline constexpr char kSkipSpaceCheckEnv[] = "NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK";

extern int64_t NWorkers;
extern uint64_t SyncSize;
extern bool EnableFlatFSFastPath;
// Whether a run skips its check of the free space (see space_check.h).
extern bool SkipSpaceCheck;
// Whether a reverse run accepts a sweep that could not walk everything
// (sweep/sweep.h, kAllowIncompleteSweepEnv).
extern bool AllowIncompleteSweep;

// Looks a variable up; nullopt when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the five variables and replaces the defaults with the values found.
// A rejected value leaves every tuning value unchanged and returns the
// message that the process stops with. Without a lookup the process
// environment is read.
Error LoadTuning(const EnvLookup& lookup = nullptr);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_TUNING_H_
