#include "migration/run/check_version.h"

#include <string>

#include "base/os_error.h"
#include "migration/backup/backup_file.h"
#include "tools/mfsr/mfsr.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

Error CheckStartVersion(RunState* run) {
  const mfsr::RepoPath repo(run->repo, *run->fs);
  stump::PrintVerbose("  - verifying version is '%s'", run->dir->from);
  Error err = repo.CheckVersion(run->dir->from);
  if (!err || !run->dir->reverse) return err;
  std::string version;
  if (repo.Version(&version) || version != "11") return err;
  FileInfo info;
  if (Error stat_err = run->fs->Stat(run->backup, &info); stat_err) {
    return Is(stat_err, ErrNotExist) ? err : Error::Join({err, stat_err});
  }
  // Either a reverse run wrote "11" and stopped before retiring the file, or
  // a forward run stopped before it wrote "12": replaying the file backwards
  // (without the sweep: no block was added at version 12) finishes both.
  run->finishing = true;
  stump::Print("finishing an earlier run: the repository is at version 11 and still holds %s",
               kBackupFile);
  return Error();
}

}  // namespace nolt::migration
