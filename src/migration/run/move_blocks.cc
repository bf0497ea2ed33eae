#include "migration/run/move_blocks.h"

#include <string>

#include "base/format.h"
#include "migration/move/swap.h"
#include "migration/run/interrupted.h"
#include "migration/run/sync_store.h"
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

}  // namespace

Error MoveOutcome(RunState* run, const Error& err, uint64_t handled, uint64_t lines) {
  run->moved = handled;
  // The forward run knows its total from the scan; the reverse run counts
  // the lines as it reads them.
  const uint64_t total = run->dir->reverse ? lines : run->to_move;
  if (run->ctx->Done()) return RunInterrupted(*run, handled, total);
  if (Is(err, ErrDiskFull)) return DiskFull(*run, err, handled, total);
  if (err) {
    stump::PrintError(err);
    return err;
  }
  return Error();
}

}  // namespace nolt::migration
