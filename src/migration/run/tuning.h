// Tuning: the run's settings from the environment, read and checked once,
// at process start, into a value that the run hands down to its parts
// (ScanOptions, MoveOptions, SweepOptions): tasks per worker pool, bytes a
// generic worker writes between two syncs, whether the direct path may be
// taken, whether the space check is skipped, and whether a reverse run may
// end without the blocks its sweep could not reach. Nothing below the run
// reads the environment.
#ifndef NOLT_MIGRATION_RUN_TUNING_H_
#define NOLT_MIGRATION_RUN_TUNING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "migration/move/move_options.h"

namespace nolt::migration {

inline constexpr char kNWorkersEnv[] = "NOLT_FS_MIGRATION_11_TO_12_NWORKERS";
inline constexpr char kSyncSizeEnv[] = "NOLT_FS_MIGRATION_11_TO_12_SYNC_SIZE_BYTES";
inline constexpr char kFastPathEnv[] = "NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH";
inline constexpr char kSkipSpaceCheckEnv[] = "NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK";

struct Tuning {
  int64_t workers = 1;                    // kNWorkersEnv: tasks per pool, at least 1
  uint64_t sync_size = kDefaultSyncSize;  // kSyncSizeEnv: at least 1
  bool direct_path = true;                // kFastPathEnv
  bool skip_space_check = false;          // kSkipSpaceCheckEnv (see space_check.h)
  bool allow_incomplete_sweep = false;    // kAllowIncompleteSweepEnv (sweep.h)
};

// Looks a variable up; nullopt when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the five variables into `*out`, the defaults where one is not set.
// A rejected value leaves `*out` unchanged and returns the message that
// the process stops with. Without a lookup the process environment is
// read.
Error LoadTuning(const EnvLookup& lookup, Tuning* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_TUNING_H_
