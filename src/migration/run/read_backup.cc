#include "migration/run/read_backup.h"

#include <fcntl.h>

#include <vector>

#include "migration/backup/backup_file.h"
#include "migration/backup/line_reader.h"
#include "migration/common/usual_blockstore.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// A forward run killed while listing keys may have left a cut last line;
// no block of it was moved.
Error DropCutLine(const RunState& run) {
  Fd f;
  Error err = run.fs->Open(run.backup, O_RDWR, 0, &f);
  if (!err) err = DropCutLastLine(*run.fs, f);
  if (!err) err = run.fs->Sync(f);
  if (!err) err = f.Close();
  return err;
}

// The reverse run's work, read from the backup file; with
// `blocks_direct` the block keys are counted, not sampled.
Error ReverseWorkOf(const RunState& run, bool blocks_direct, std::vector<PrefixWork>* work) {
  work->clear();
  Fd f;
  if (Error err = OpenBackupForReading(run.backup, &f, *run.fs); err) return err;
  LineReader reader(&f);
  return ReverseWork(&reader, blocks_direct, work, /*lines=*/nullptr);
}

}  // namespace

Error ReadBackup(RunState* run) {
  stump::PrintVerbose("  - backup file will be read from %s", run->backup);
  if (run->finishing) {
    if (Error err = DropCutLine(*run); err) {
      stump::PrintError(err);
      return err;
    }
  }
  // The file a rerun needs keeps its name through a power cut, however it
  // came to be there.
  if (Error err = SyncDirIfSupported(*run->fs, run->repo); err) {
    stump::PrintError(err);
    return err;
  }
  if (run->tuning.skip_space_check) return Error();
  // The reverse direct path hard-links block files: no copies.
  FlatFSBlockstore flat;
  const bool blocks_direct =
      run->tuning.direct_path && IsUsualBlockstore(run->stack.store, &flat);
  // A file that cannot be read fails the replay, with its own messages;
  // there is nothing to check then.
  if (ReverseWorkOf(*run, blocks_direct, &run->work)) run->work.clear();
  for (const PrefixWork& w : run->work) run->line_total += w.keys;
  return Error();
}

}  // namespace nolt::migration
