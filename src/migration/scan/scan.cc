#include "migration/scan/scan.h"

#include <string>

#include "base/filepath.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/buffered_writer.h"
#include "migration/backup/listed_keys.h"
#include "migration/common/prefixes.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// Opens the backup file for appending; a rerun's file has its keys loaded
// into `listed`, so that the scan lists only the keys it does not hold yet
// (not knowing them would list every key again).
Error OpenBackup(const ScanOptions& opts, Fd* backup, ListedKeys* listed) {
  bool created = false;
  if (Error err = OpenBackupForAppend(opts.repo_dir, kBackupFile, backup, &created, *opts.fs);
      err) {
    return err;
  }
  if (created) return Error();
  FileInfo info;
  if (Error err = opts.fs->Fstat(*backup, &info); err) return err;
  if (info.size == 0) return Error();
  return listed->Load(JoinPath(opts.repo_dir, kBackupFile), *opts.fs);
}

// One prefix, with its lines on the console.
Error ScanOnePrefix(const ScanOptions& opts, const Key& prefix, BufferedWriter* writer,
                    const ListedKeys& listed, ScanResult* out) {
  stump::PrintVerbose("  - Adding keys in prefix %s to backup file", prefix);
  PrefixFound found;
  // On a failed scan the lines found so far are kept as well as the writer
  // can; the scan's failure is the one to report.
  if (Error err = ScanPrefix(opts, prefix, writer, &listed, &found); err) return err;
  const WrittenLines& lines = found.lines;
  stump::Print("%d CIDv1 keys added to backup file for %s", lines.appended, prefix);
  if (lines.listed > 0) {
    stump::PrintVerbose("  - %d more keys in prefix %s were in the backup file already",
                        lines.listed, prefix);
  }
  out->to_replay += lines.appended;
  out->prefixes.push_back(std::move(found));
  return Error();
}

}  // namespace

Error ScanIntoBackup(const ScanOptions& opts, ScanResult* out) {
  *out = ScanResult{};
  Fd backup;
  ListedKeys listed;
  if (Error err = OpenBackup(opts, &backup, &listed); err) {
    stump::PrintError(err);
    return err;
  }
  Error err, done;
  {
    BufferedWriter writer(&backup, kBackupBufferSize);
    for (const Key& prefix : {BlocksPrefix(), FilestorePrefix()}) {
      err = ScanOnePrefix(opts, prefix, &writer, listed, out);
      if (err || (opts.ctx && opts.ctx->Done())) break;
    }
    // The file never ends inside a line that a later run would append to.
    done = writer.Flush();
  }
  // The list must outlive a power cut before any old key is deleted: the
  // reverse run needs it, and a rerun needs its name, whoever created it.
  // After a failed scan the lines found so far are kept as well as can be.
  if (!done) done = opts.fs->Sync(backup);
  Error close_err = backup.Close();
  if (!done) done = close_err;
  if (!done) done = SyncDirIfSupported(*opts.fs, opts.repo_dir);
  if (!err) err = done;
  if (err) {
    stump::PrintError(err);
    return err;
  }
  // Every line of the file is replayed, the earlier runs' lines included.
  out->earlier_lines = listed.lines();
  out->to_replay += listed.lines();
  return Error();
}

}  // namespace nolt::migration
