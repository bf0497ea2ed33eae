#include "migration/run/tuning.h"

#include <cstdlib>

#include "base/format.h"
#include "base/strconv.h"
#include "migration/sweep/sweep.h"

namespace nolt::migration {

int64_t NWorkers = kDefaultNWorkers;
uint64_t SyncSize = kDefaultSyncSize;
bool EnableFlatFSFastPath = kDefaultEnableFlatFSFastPath;
bool SkipSpaceCheck = false;
bool AllowIncompleteSweep = false;

namespace {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Error LoadTuning(const EnvLookup& lookup) {
  const EnvLookup get = lookup ? lookup : EnvLookup(ProcessEnv);
  int64_t workers = NWorkers;
  uint64_t sync_size = SyncSize;
  bool fast_path = EnableFlatFSFastPath;
  bool skip_space = SkipSpaceCheck;
  bool allow_incomplete = AllowIncompleteSweep;
  if (auto v = get(kNWorkersEnv)) {
    if (Error err = ParseInt(*v, &workers); err) return err;
    if (workers < 1) return Error::New("number of workers must be at least 1");
  }
  if (auto v = get(kSyncSizeEnv)) {
    if (Error err = ParseUint(*v, UINT64_MAX, &sync_size); err) return err;
    if (sync_size == 0) return Error::New("sync size bytes must be at least 1");
  }
  if (auto v = get(kFastPathEnv)) {
    if (Error err = ParseBool(*v, &fast_path); err) return err;
  }
  if (auto v = get(kSkipSpaceCheckEnv)) {
    if (Error err = ParseBool(*v, &skip_space); err) {
      return Errorf("%s: %w", kSkipSpaceCheckEnv, err);
    }
  }
  // The sweep starts long after the scan; a typo must stop the process
  // now, not after the replay.
  if (auto v = get(kAllowIncompleteSweepEnv)) {
    if (Error err = ParseBool(*v, &allow_incomplete); err) {
      return Errorf("%s: %w", kAllowIncompleteSweepEnv, err);
    }
  }
  NWorkers = workers;
  SkipSpaceCheck = skip_space;
  SyncSize = sync_size;
  EnableFlatFSFastPath = fast_path;
  AllowIncompleteSweep = allow_incomplete;
  return Error();
}

}  // namespace nolt::migration
