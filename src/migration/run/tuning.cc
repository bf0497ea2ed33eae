/*
 * Starts from the defaults in a local Tuning and overrides a field when its variable is set. The
 * checks run in a fixed order, so the first bad value decides the error. The result is assigned to
 * the caller's struct as a whole at the end, so values it held before do not act as defaults.
 */
#include "migration/run/tuning.h"

#include <cstdlib>

#include "base/format.h"
#include "base/strconv.h"
#include "migration/sweep/sweep.h"

namespace nolt::migration {

namespace {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied, since a later change to the environment may invalidate the pointer.
  return std::string(v);
}

}  // namespace

Error LoadTuning(const EnvLookup& lookup, Tuning* out) {
  const EnvLookup get = lookup ? lookup : EnvLookup(ProcessEnv);
  Tuning t;
  if (auto v = get(kNWorkersEnv)) {
    if (Error err = ParseInt(*v, &t.workers); err) return err;
    // 0 and -3 fit an int64_t, so the lower bound needs its own check.
    if (t.workers < 1) return Error::New("number of workers must be at least 1");
  }
  if (auto v = get(kSyncSizeEnv)) {
    if (Error err = ParseUint(*v, UINT64_MAX, &t.sync_size); err) return err;
    if (t.sync_size == 0) return Error::New("sync size bytes must be at least 1");
  }
  if (auto v = get(kFastPathEnv)) {
    if (Error err = ParseBool(*v, &t.direct_path); err) return err;
  }
  if (auto v = get(kSkipSpaceCheckEnv)) {
    if (Error err = ParseBool(*v, &t.skip_space_check); err) {
      return Errorf("%s: %w", kSkipSpaceCheckEnv, err);
    }
  }
  // Read now, though the sweep runs long after the scan: a typo must stop
  // the process before it changes anything.
  if (auto v = get(kAllowIncompleteSweepEnv)) {
    if (Error err = ParseBool(*v, &t.allow_incomplete_sweep); err) {
      return Errorf("%s: %w", kAllowIncompleteSweepEnv, err);
    }
  }
  *out = t;
  return Error();
}

}  // namespace nolt::migration
