#include "migration/run/write_version.h"

#include <string>

#include "base/format.h"
#include "migration/backup/backup_file.h"
#include "tools/mfsr/mfsr.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

Error WriteVersion(RunState* run) {
  const Direction& dir = *run->dir;
  const mfsr::RepoPath repo(run->repo, *run->fs);
  mfsr::VersionStep step = mfsr::VersionStep::kTemporary;
  Error err = repo.WriteVersion(dir.to, &step);
  if (err && step != mfsr::VersionStep::kSyncDir) {
    stump::PrintError("failed to write version file");
    return err;
  }
  if (err) {
    // The rename happened: the new version is what a reader sees now, but
    // a power cut may still bring back the old one.
    const std::string text = Format(
        "version %s is in place but may not survive a power cut: %s; %s", dir.to, err,
        dir.reverse ? "run the same command again to finish"
                    : "every block is durable under its version-12 name: if the version "
                      "file reads 11 after a restart, run the same command again");
    stump::PrintError(text);
    return Error::Wrap(err, text);
  }
  run->version_written = dir.to;
  stump::Print("%s", dir.version_line);
  return Error();
}

void RetireBackup(RunState* run) {
  // "11" is durable; only now may the file that a rerun of the reverse run
  // would need lose its name.
  const std::string reverted = run->backup + ".reverted";
  if (Error err = run->fs->Rename(run->backup, reverted); err) {
    run->later_failures.push_back(Format("renaming the backup file failed: %s; rename it to "
                                         "%s.reverted by hand",
                                         err, kBackupFile));
    run->later_causes.push_back(err);
    return;
  }
  if (Error err = SyncDirIfSupported(*run->fs, run->repo); err) {
    run->later_failures.push_back(
        Format("syncing the repository directory after renaming the backup file failed: %s; "
               "run sync before the machine is turned off",
               err));
    run->later_causes.push_back(err);
  }
}

}  // namespace

Error WriteVersionAndRetire(RunState* run) {
  if (Error err = WriteVersion(run); err) return err;
  if (run->dir->reverse) RetireBackup(run);
  return Error();
}

}  // namespace nolt::migration
