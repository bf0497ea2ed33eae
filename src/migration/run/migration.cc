#include "migration/run/migration.h"

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/task_group.h"
#include "migration/backup/backup_file.h"
#include "blockkeys/block_key.h"
#include "config/config.h"
#include "migration/backup/buffered_writer.h"
#include "migration/scan/ds_key.h"
#include "migration/common/errors.h"
#include "migration/common/prefixes.h"
#include "migration/common/usual_blockstore.h"
#include "migration/backup/line_reader.h"
#include "migration/scan/scan.h"
#include "migration/plan/scratch.h"
#include "migration/run/space_check.h"
#include "migration/run/tuning.h"
#include "migration/move/replay.h"
#include "migration/sweep/sweep.h"
#include "progress/progress.h"
#include "tools/lock/lock.h"
#include "tools/mfsr/mfsr.h"
#include "tools/migrate/interrupt.h"
#include "tools/repolock/repolock.h"
#include "tools/report/run_report.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// A failed sync of a directory where the file system cannot sync one is no
// failure: nothing more can be done there.
Error syncDir(FileSystem& fs, const std::string& dir) {
  Error err = fs.SyncDir(dir);
  return Is(err, ErrDirSyncUnsupported) ? Error() : err;
}

}  // namespace

struct Migration::Direction {
  bool reverse;
  const char* verb;          // "applying" or "reverting"
  const char* from;          // the version a run starts at
  const char* to;            // the version it writes
  const char* start_line;    // verbose, as the work starts
  bool start_before_open;    // whether that line comes before the stack opens
  const char* version_line;  // once the new version is durable
};

struct Migration::Run {
  const Direction* dir = nullptr;
  std::string backup;              // the backup file's path
  bool finishing = false;          // a reverse run at 11 finishing an earlier run
  std::vector<PrefixWork> work;    // for the space check
  uint64_t to_move = 0;            // the forward scan's lines to replay
};

FileLimitChange RaisedFileLimit;

namespace {
void reportFileLimit() {
  if (RaisedFileLimit.after != 0) {
    stump::PrintVerbose("  - raised the open-file limit from %d to %d", RaisedFileLimit.before,
                        RaisedFileLimit.after);
  }
}
}  // namespace

Error Migration::lock(const migrate::Options& opts, LockHandle* out) {
  stump::PrintVerbose("locking repo at %q", opts.flags.Path);
  return repolock::Lock2(fs_, opts.flags.Path, out);
}

Migration::Migration(OpenFunc open, FileSystem& fs) : open_(std::move(open)), fs_(fs) {}
Migration::~Migration() {
  // Only reached with a store still open when a run was abandoned by an
  // exception; its outcome has nobody left to go to.
  if (dstore_) (void)dstore_->Close();
}

void Migration::SetContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

ContextPtr Migration::context() const {
  return ctx_ ? ctx_ : migrate::InterruptContext();
}

Error Migration::open(const migrate::Options& opts) {
  if (dstore_) {
    // A store left open by an earlier run of this object: its outcome
    // belonged to that run, which has ended.
    (void)dstore_->Close();
    dstore_.reset();
  }
  std::shared_ptr<Batching> store;
  if (Error err = open_(opts.flags.Path, &store); err) return err;
  dstore_ = std::move(store);
  return Error();
}

Error Migration::syncStore() {
  // One barrier for every change the workers made below the root.
  if (Error err = dstore_->Sync(NewKey("/")); err) {
    return Errorf("syncing the datastore: %w", err);
  }
  return Error();
}

Error Migration::interrupted(uint64_t moved, uint64_t total) {
  Error sync = syncStore();
  Error what = migrate::Interrupted(Format("%s of %s moved; run the same command again to finish",
                                           progress::Thousands(moved),
                                           progress::Thousands(total)));
  return sync ? Error::Join({what, sync}) : what;
}

Error Migration::reverseWork(const std::string& path, bool blocks_direct,
                             std::vector<PrefixWork>* work) {
  work->clear();
  Fd f;
  if (Error err = getBackupFile(path, &f, fs_); err) return err;
  LineReader reader(&f);
  return ReverseWork(&reader, blocks_direct, work, /*lines=*/nullptr);
}

Error Migration::diskFull(const Error& err, uint64_t moved, uint64_t total) {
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
  Error sync = syncStore();
  Error out = Error::Wrap(err, text);
  return sync ? Error::Join({out, sync}) : out;
}

Error Migration::finishRun(const migrate::Options& opts, Error err, const RunEnd& end,
                           LockHandle held) {
  std::vector<std::string> later = end.later_failures;
  std::vector<Error> causes = end.later_causes;
  if (dstore_) {
    if (Error close_err = dstore_->Close(); close_err) {
      later.push_back(Format("closing the datastore failed: %s", close_err));
      causes.push_back(close_err);
    }
    dstore_.reset();
  }
  if (Error unlock_err = held->Close(); unlock_err) {
    later.push_back(Format("releasing the repository lock failed: %s; remove %s by hand",
                           unlock_err, JoinPath(opts.flags.Path, repolock::kLockFile)));
    causes.push_back(unlock_err);
  }
  if (!end.version_written.empty()) {
    if (later.empty()) {
      progress::Summary(moved_, end.version_written);
      return Error();
    }
    // The migration itself is done; say so, and what is left to do.
    std::string text = "version " + end.version_written + " written";
    for (const std::string& l : later) text += "; " + l;
    stump::PrintError(text);
    return Error::Wrap(Error::Join(causes), text);
  }
  if (later.empty()) return err;
  std::vector<Error> all{err};
  for (size_t i = 0; i < later.size(); i++) all.push_back(Error::Wrap(causes[i], later[i]));
  return Error::Join(all);
}


const Migration::Direction Migration::kForwardRun{
    false, "applying", "11", "12", "  - starting CIDv1 to raw multihash block migration", false,
    "updated version file"};
const Migration::Direction Migration::kReverseRun{
    true, "reverting", "12", "11", "  - starting raw multihash to CIDv1 block migration", true,
    "reverted version file to version 11"};

Error Migration::Apply(const migrate::Options& opts) { return run(opts, kForwardRun); }

Error Migration::Revert(const migrate::Options& opts) { return run(opts, kReverseRun); }

Error Migration::run(const migrate::Options& opts, const Direction& dir) {
  stump::Verbose = opts.Verbose;
  stump::Print("%s %s repo migration", dir.verb, Versions());
  reportFileLimit();
  LockHandle held;
  if (Error err = lock(opts, &held); err) return err;
  Run run;
  run.dir = &dir;
  run.backup = JoinPath(opts.flags.Path, kBackupFile);
  RunEnd end;
  Error err = runLocked(opts, &run, &end);
  sweep_ = true;
  return finishRun(opts, err, end, std::move(held));
}

Error Migration::runLocked(const migrate::Options& opts, Run* run, RunEnd* end) {
  const Direction& dir = *run->dir;
  if (Error err = checkVersion(opts, run); err) return err;
  scanned_total_ = 0;
  if (dir.start_before_open) stump::PrintVerbose("%s", dir.start_line);
  if (Error err = open(opts); err) return err;
  if (!dir.start_before_open) stump::PrintVerbose("%s", dir.start_line);
  if (Error err = dir.reverse ? readBackup(opts, run) : scan(opts, run); err) return err;
  if (context()->Done()) return interrupted(0, run->to_move);
  if (Error err = checkSpace(opts, *run); err) {
    stump::PrintError(err);
    return err;
  }
  if (Error err = move(*run); err) return err;
  // The new version last: every move is durable before it can be seen.
  if (Error err = syncStore(); err) {
    stump::PrintError(err);
    return err;
  }
  return finish(opts, *run, end);
}

Error Migration::checkVersion(const migrate::Options& opts, Run* run) {
  const mfsr::RepoPath repo(opts.flags.Path, fs_);
  stump::PrintVerbose("  - verifying version is '%s'", run->dir->from);
  Error err = repo.CheckVersion(run->dir->from);
  if (!err || !run->dir->reverse) return err;
  std::string version;
  if (repo.Version(&version) || version != "11") return err;
  FileInfo info;
  if (Error stat_err = fs_.Stat(run->backup, &info); stat_err) {
    return Is(stat_err, ErrNotExist) ? err : Error::Join({err, stat_err});
  }
  // Either a reverse run wrote "11" and stopped before retiring the file, or
  // a forward run stopped before it wrote "12": replaying the file backwards
  // (without the sweep: no block was added at version 12) finishes both.
  run->finishing = true;
  sweep_ = false;
  stump::Print("finishing an earlier run: the repository is at version 11 and still holds %s",
               kBackupFile);
  return Error();
}

Error Migration::openBackup(const std::string& path, Fd* backup, ListedKeys* listed) {
  bool created = false;
  if (Error err = createBackupFile(DirName(path), kBackupFile, backup, &created, fs_); err) {
    return err;
  }
  if (created) return Error();
  // A rerun lists only the keys that the file does not hold yet; not
  // knowing them would list every key again.
  FileInfo info;
  if (Error err = fs_.Fstat(*backup, &info); err) return err;
  if (info.size == 0) return Error();
  return listed->Load(path, fs_);
}

Error Migration::scan(const migrate::Options& opts, Run* run) {
  const std::string& path = run->backup;
  Fd backup;
  ListedKeys listed;
  if (Error err = openBackup(path, &backup, &listed); err) {
    stump::PrintError(err);
    return err;
  }
  Error err, done;
  {
    BufferedWriter writer(&backup, kBackupBufferSize);
    for (const Key& prefix : {BlocksPrefix(), FilestorePrefix()}) {
      err = scanPrefix(prefix, &writer, listed, run);
      if (err || context()->Done()) break;
    }
    // The file never ends inside a line that a later run would append to.
    done = writer.Flush();
  }
  // The list must outlive a power cut before any old key is deleted: the
  // reverse run needs it, and a rerun needs its name, whoever created it.
  // After a failed scan the lines found so far are kept as well as can be.
  if (!done) done = fs_.Sync(backup);
  Error close_err = backup.Close();
  if (!done) done = close_err;
  if (!done) done = syncDir(fs_, opts.flags.Path);
  if (!err) err = done;
  if (err) {
    stump::PrintError(err);
    return err;
  }
  // Every line of the file is replayed, the earlier runs' lines included.
  run->to_move += listed.lines();
  scanned_total_ = run->to_move;
  if (EnableFlatFSFastPath) {
    FlatFSBlockstore flat;
    for (PrefixWork& w : run->work) {
      w.direct = w.prefix == BlocksPrefix() && IsUsualBlockstore(dstore_, &flat);
    }
  }
  return Error();
}

Error Migration::scanPrefix(const Key& prefix, BufferedWriter* writer, const ListedKeys& listed,
                            Run* run) {
  stump::PrintVerbose("  - Adding keys in prefix %s to backup file", prefix);
  ScanOptions scan;
  scan.store = dstore_;
  scan.writer = writer;
  scan.listed = &listed;
  scan.ctx = context();
  scan.direct = EnableFlatFSFastPath;
  ScanResult found;
  // On a failed scan the lines found so far are kept as well as the writer
  // can; the scan's failure is the one to report.
  if (Error err = ScanPrefix(scan, prefix, &found); err) return err;
  const WrittenLines& lines = found.lines;
  stump::Print("%d CIDv1 keys added to backup file for %s", lines.appended, prefix);
  if (lines.listed > 0) {
    stump::PrintVerbose("  - %d more keys in prefix %s were in the backup file already",
                        lines.listed, prefix);
  }
  run->to_move += lines.appended;
  run->work.push_back(
      PrefixWork{prefix, lines.appended + lines.listed, lines.sample.keys(), false});
  return Error();
}

Error Migration::readBackup(const migrate::Options& opts, Run* run) {
  stump::PrintVerbose("  - backup file will be read from %s", run->backup);
  if (run->finishing) {
    // A forward run killed while listing keys may have left a cut last
    // line; no block of it was moved.
    Fd f;
    Error err = fs_.Open(run->backup, O_RDWR, 0, &f);
    if (!err) err = dropCutLine(fs_, f);
    if (!err) err = fs_.Sync(f);
    if (!err) err = f.Close();
    if (err) {
      stump::PrintError(err);
      return err;
    }
  }
  // The file a rerun needs keeps its name through a power cut, however it
  // came to be there.
  if (Error err = syncDir(fs_, opts.flags.Path); err) {
    stump::PrintError(err);
    return err;
  }
  if (SkipSpaceCheck) return Error();
  // A file that cannot be read fails the replay, with its own messages;
  // there is nothing to check then.
  // The reverse direct path hard-links block files: no copies.
  FlatFSBlockstore flat;
  const bool blocks_direct = EnableFlatFSFastPath && IsUsualBlockstore(dstore_, &flat);
  if (Error err = reverseWork(run->backup, blocks_direct, &run->work); err) run->work.clear();
  for (const PrefixWork& w : run->work) scanned_total_ += w.keys;
  return Error();
}

void Migration::removePlanLeftovers(const std::vector<StoreDir>& stores) {
  // A plan that was killed leaves its scratch directory beside a store;
  // the run is the next to come and removes it (its own files only).
  for (const StoreDir& s : stores) {
    for (const std::string& dir : {DirName(s.dir), s.dir}) {
      int removed = 0;
      // Best effort: a leftover that cannot be removed hurts no block.
      if (Error err = RemoveLeftoverScratch(fs_, dir, lock::ProcessRuns, &removed); !err && removed > 0) {
        stump::PrintVerbose("  - removed %d scratch directories of a killed plan in %s", removed, dir);
      }
    }
  }
}

Error Migration::checkSpace(const migrate::Options& opts, const Run& run) {
  const report::PhaseScope phase(report::Phase::kSpaceCheck);
  if (SkipSpaceCheck) {
    stump::PrintVerbose("  - not checking the free space (%s)", kSkipSpaceCheckEnv);
    return Error();
  }
  config::Config cfg;
  if (Error err = config::ConfigAt(opts.flags.Path, &cfg); err) {
    // The stack was opened some other way (tests): no directories to check.
    return Error();
  }
  const std::vector<StoreDir> stores = StoreDirs(cfg.Datastore.Spec, opts.flags.Path);
  removePlanLeftovers(stores);
  std::vector<SpaceNeed> needs;
  const StatFunc stat = [this](const std::string& dir, FreeSpace* out, uint64_t* device) {
    return StatFileSystem(fs_, dir, out, device);
  };
  if (Error err = EstimateSpace(stores, run.work, run.dir->reverse, dstore_, stat, &needs); err) {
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

Error Migration::move(const Run& run) {
  if (!run.dir->reverse) stump::PrintVerbose("  - backup file will be read from %s", run.backup);
  ReplayOptions replay;
  replay.path = run.backup;
  replay.fs = &fs_;
  replay.store = dstore_;
  replay.reverse = run.dir->reverse;
  replay.line_total = scanned_total_;
  if (run.dir->reverse && sweep_) {
    SweepOptions sweep;
    sweep.allow_incomplete = AllowIncompleteSweep;
    sweep.on_walked = [](uint64_t n) { progress::AddWalked(n); };
    replay.more_pairs = [this, sweep](Channel<Swap>* pairs) {
      return WalkPinsAndFileTree(context(), pairs, dstore_, sweep);
    };
  }
  replay.move.workers = static_cast<size_t>(NWorkers);
  replay.move.sync_size = SyncSize;
  replay.move.direct_path = EnableFlatFSFastPath;
  replay.move.ctx = context();
  replay.move.on_progress = [](uint64_t n) { progress::AddMoved(n); };
  ReplayCounts replayed;
  Error err = ReplayBackupFile(replay, &replayed);
  moved_ = replayed.total;
  // The forward run knows its total from the scan; the reverse run counts
  // the lines as it reads them.
  const uint64_t total = run.dir->reverse ? replayed.lines : run.to_move;
  if (context()->Done()) return interrupted(replayed.total, total);
  if (Is(err, ErrDiskFull)) return diskFull(err, replayed.total, total);
  if (err) {
    stump::PrintError(err);
    return err;
  }
  return Error();
}

Error Migration::finish(const migrate::Options& opts, const Run& run, RunEnd* end) {
  // A finishing run rewrites "11" too: the earlier run's sync of it may
  // have failed, and a failed sync proves nothing.
  if (Error err = writeVersion(opts, *run.dir, end); err) return err;
  if (run.dir->reverse) retireBackup(opts, run, end);
  return Error();
}

Error Migration::writeVersion(const migrate::Options& opts, const Direction& dir,
                              RunEnd* end) {
  const mfsr::RepoPath repo(opts.flags.Path, fs_);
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
  end->version_written = dir.to;
  stump::Print("%s", dir.version_line);
  return Error();
}

void Migration::retireBackup(const migrate::Options& opts, const Run& run, RunEnd* end) {
  // "11" is durable; only now may the file that a rerun of the reverse run
  // would need lose its name.
  const std::string reverted = run.backup + ".reverted";
  if (Error err = fs_.Rename(run.backup, reverted); err) {
    end->later_failures.push_back(Format("renaming the backup file failed: %s; rename it to "
                                         "%s.reverted by hand",
                                         err, kBackupFile));
    end->later_causes.push_back(err);
    return;
  }
  if (Error err = syncDir(fs_, opts.flags.Path); err) {
    end->later_failures.push_back(
        Format("syncing the repository directory after renaming the backup file failed: %s; "
               "run sync before the machine is turned off",
               err));
    end->later_causes.push_back(err);
  }
}

}  // namespace nolt::migration
