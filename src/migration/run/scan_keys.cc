/*
 * Runs the key scan with the run's settings and turns its per-prefix line counts into the replay
 * totals and the work list that the space estimate reads.
 */
#include "migration/run/scan_keys.h"

#include "migration/common/prefixes.h"
#include "migration/common/usual_blockstore.h"
#include "migration/scan/scan.h"

namespace nolt::migration {

Error ScanKeys(RunState* run) {
  ScanOptions scan;
  scan.store = run->stack.store;
  scan.fs = run->fs;
  scan.repo_dir = run->repo;
  scan.ctx = run->ctx;
  scan.workers = run->tuning.workers;
  scan.direct = run->tuning.direct_path;
  ScanResult found;
  if (Error err = ScanIntoBackup(scan, &found); err) return err;
  run->to_move = found.to_replay;
  run->line_total = found.to_replay;
  // The direct path links or renames block files: no copies to make room for.
  FlatFSBlockstore flat;
  const bool blocks_direct =
      run->tuning.direct_path && IsUsualBlockstore(run->stack.store, &flat);
  for (const PrefixFound& p : found.prefixes) {
    const WrittenLines& lines = p.lines;
    // Only the blocks prefix can be marked direct; any other prefix is estimated as copies, even
    // when the tuning asks for the direct path.
    run->work.push_back(PrefixWork{p.prefix, lines.appended + lines.listed, lines.sample.keys(),
                                   blocks_direct && p.prefix == BlocksPrefix()});
  }
  return Error();
}

}  // namespace nolt::migration
