#include "migration/run/check_free_space.h"

#include <string>
#include <vector>

#include "base/filepath.h"
#include "migration/plan/scratch.h"
#include "progress/progress.h"
#include "tools/lock/lock.h"
#include "tools/report/run_report.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

void RemovePlanLeftovers(FileSystem& fs, const std::vector<StoreDir>& stores) {
  // A plan that was killed leaves its scratch directory beside a store;
  // the run is the next to come and removes it (its own files only).
  for (const StoreDir& s : stores) {
    for (const std::string& dir : {DirName(s.dir), s.dir}) {
      int removed = 0;
      // Best effort: a leftover that cannot be removed hurts no block.
      if (Error err = RemoveLeftoverScratch(fs, dir, lock::ProcessRuns, &removed);
          !err && removed > 0) {
        stump::PrintVerbose("  - removed %d scratch directories of a killed plan in %s", removed,
                            dir);
      }
    }
  }
}

}  // namespace

Error CheckFreeSpace(const RunState& run) {
  const report::PhaseScope phase(report::Phase::kSpaceCheck);
  if (run.tuning.skip_space_check) {
    stump::PrintVerbose("  - not checking the free space (%s)", kSkipSpaceCheckEnv);
    return Error();
  }
  RemovePlanLeftovers(*run.fs, run.stack.dirs);
  std::vector<SpaceNeed> needs;
  FileSystem& fs = *run.fs;
  const StatFunc stat = [&fs](const std::string& dir, FreeSpace* out, uint64_t* device) {
    return StatFileSystem(fs, dir, out, device);
  };
  const CopyPace pace{static_cast<uint64_t>(run.tuning.workers), run.tuning.sync_size};
  if (Error err = EstimateSpace(run.stack.dirs, run.work, run.dir->reverse, pace,
                                run.stack.store, stat, &needs);
      err) {
    return Errorf("checking the free space: %w", err);
  }
  for (const SpaceNeed& n : needs) {
    stump::PrintVerbose("  - the run needs about %s and %s files on the file system of %s; %s "
                        "are free",
                        HumanBytes(n.bytes), progress::Thousands(n.files), n.dir,
                        HumanBytes(n.free.bytes));
  }
  return CheckSpace(needs);
}

}  // namespace nolt::migration
