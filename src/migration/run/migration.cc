/*
 * Drives a migration in either direction through one sequence of steps, with a Direction supplying
 * the texts, the versions and the choices that differ. Run takes the lock, fills a RunState and
 * passes it to RunLocked, whose steps share it and stop at the first error. Whatever RunLocked
 * returns goes through EndRun, which closes the store and releases the lock. The order matters:
 * the version check comes before the store is opened, the space check before the moves, and the
 * sync before the version is written.
 */
#include "migration/run/migration.h"

#include <utility>

#include "base/filepath.h"
#include "migration/backup/backup_file.h"
#include "migration/run/check_free_space.h"
#include "migration/run/check_version.h"
#include "migration/run/end_run.h"
#include "migration/run/lock_repo.h"
#include "migration/run/interrupted.h"
#include "migration/run/move_blocks.h"
#include "migration/run/read_backup.h"
#include "migration/run/scan_keys.h"
#include "migration/run/sync_store.h"
#include "migration/run/write_version.h"
#include "tools/migrate/interrupt.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

// The initializers are positional, so their order must match the fields of Direction. The first
// flag is reverse, and the one after the start line is start_before_open.
const Direction kForwardRun{
    false, "applying", "11", "12", "  - starting CIDv1 to raw multihash block migration", false,
    "updated version file"};
const Direction kReverseRun{
    true, "reverting", "12", "11", "  - starting raw multihash to CIDv1 block migration", true,
    "reverted version file to version 11"};

Migration::Migration(FileSystem& fs) : fs_(fs) {}

Migration::Migration(OpenFunc open, FileSystem& fs) : open_(std::move(open)), fs_(fs) {}

void Migration::SetContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

// Resolved anew for each run, so a context set between runs applies to the next one.
ContextPtr Migration::context() const { return ctx_ ? ctx_ : migrate::InterruptContext(); }

Error Migration::Apply(const migrate::Options& opts) { return Run(opts, kForwardRun); }

Error Migration::Revert(const migrate::Options& opts) { return Run(opts, kReverseRun); }

Error Migration::Run(const migrate::Options& opts, const Direction& dir) {
  stump::Verbose = opts.verbose;
  stump::Print("%s %s repo migration", dir.verb, Versions());
  if (file_limit_.after != 0) {
    stump::PrintVerbose("  - raised the open-file limit from %d to %d", file_limit_.before,
                        file_limit_.after);
  }
  LockHandle held;
  // A failed lock returns directly: there is no store to close and no lock for EndRun to release.
  if (Error err = LockRepo(fs_, opts.flags.path, &held); err) return err;
  RunState run;
  run.dir = &dir;
  run.repo = opts.flags.path;
  run.backup = JoinPath(opts.flags.path, kBackupFile);
  run.fs = &fs_;
  run.ctx = context();
  run.tuning = tuning_;
  // The error is kept and not returned here, because EndRun must run after a failure too.
  Error err = RunLocked(&run);
  return EndRun(&run, err, std::move(held));
}

// The steps in order. Every block change is durable before the version
// that relies on it is written.
Error Migration::RunLocked(RunState* run) {
  const Direction& dir = *run->dir;
  if (Error err = CheckStartVersion(run); err) return err;
  // A reverse run announces itself before opening the store, a forward run only once the store is
  // open, so a failed open leaves the forward line unprinted.
  if (dir.start_before_open) stump::PrintVerbose("%s", dir.start_line);
  if (Error err = OpenStack(open_, run); err) return err;
  if (!dir.start_before_open) stump::PrintVerbose("%s", dir.start_line);
  if (Error err = dir.reverse ? ReadBackup(run) : ScanKeys(run); err) return err;
  // Nothing has been moved at this point, hence the 0.
  if (run->ctx->Done()) return RunInterrupted(*run, 0, run->to_move);
  if (Error err = CheckFreeSpace(*run); err) {
    stump::PrintError(err);
    return err;
  }
  if (Error err = MoveBlocks(run); err) return err;
  // MoveBlocks may leave changes that are not yet on disk; a failed sync therefore ends the run
  // with the old version still in place.
  if (Error err = SyncStore(*run->stack.store); err) {
    stump::PrintError(err);
    return err;
  }
  return WriteVersionAndRetire(run);
}

}  // namespace nolt::migration
