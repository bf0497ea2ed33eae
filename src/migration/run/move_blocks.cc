#include "migration/run/move_blocks.h"

#include <string>

#include "base/format.h"
#include "migration/common/errors.h"
#include "migration/move/replay.h"
#include "migration/run/interrupted.h"
#include "migration/run/sync_store.h"
#include "migration/sweep/sweep.h"
#include "progress/progress.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// The one line of a run that found the disk full, and its outcome.
Error DiskFull(const RunState& run, const Error& err, uint64_t moved, uint64_t total) {
  // The pool's error joins the full disk's with the generic failure; the
  // first says what happened.
  Error full = err;
  for (const Error& m : err.Members()) {
    if (Is(m, ErrDiskFull)) full = m;
  }
  const std::string text =
      Format("%s; %s of %s moved; make room, then run the same command again", full,
             progress::Thousands(moved), progress::Thousands(total));
  stump::PrintError(text);
  Error sync = SyncStore(*run.stack.store);
  Error out = Error::Wrap(err, text);
  return sync ? Error::Join({out, sync}) : out;
}

ReplayOptions ReplayOptionsOf(const RunState& run) {
  ReplayOptions replay;
  replay.path = run.backup;
  replay.fs = run.fs;
  replay.store = run.stack.store;
  replay.reverse = run.dir->reverse;
  replay.line_total = run.line_total;
  if (run.dir->reverse && !run.finishing) {
    SweepOptions sweep;
    sweep.allow_incomplete = run.tuning.allow_incomplete_sweep;
    sweep.on_walked = [](uint64_t n) { progress::AddWalked(n); };
    replay.more_pairs = [ctx = run.ctx, store = run.stack.store, sweep](Channel<Swap>* pairs) {
      return WalkPinsAndFileTree(ctx, pairs, store, sweep);
    };
  }
  replay.move.workers = static_cast<size_t>(run.tuning.workers);
  replay.move.sync_size = run.tuning.sync_size;
  replay.move.direct_path = run.tuning.direct_path;
  replay.move.ctx = run.ctx;
  replay.move.on_progress = [](uint64_t n) { progress::AddMoved(n); };
  return replay;
}

}  // namespace

Error MoveBlocks(RunState* run) {
  if (!run->dir->reverse) stump::PrintVerbose("  - backup file will be read from %s", run->backup);
  ReplayCounts replayed;
  Error err = ReplayBackupFile(ReplayOptionsOf(*run), &replayed);
  const uint64_t handled = replayed.total;
  run->moved = handled;
  // The forward run knows its total from the scan; the reverse run counts
  // the lines as it reads them.
  const uint64_t total = run->dir->reverse ? replayed.lines : run->to_move;
  if (run->ctx->Done()) return RunInterrupted(*run, handled, total);
  if (Is(err, ErrDiskFull)) return DiskFull(*run, err, handled, total);
  if (err) {
    stump::PrintError(err);
    return err;
  }
  return Error();
}

}  // namespace nolt::migration
