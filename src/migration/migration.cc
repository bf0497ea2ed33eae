/*
 * Runs the repository migration between versions 11 and 12 in both directions. Apply and Revert
 * each take the repository lock, hand the work to applyLocked or revertLocked, and pass the
 * outcome to finishRun, which closes the datastore and then releases the lock. The locked part
 * checks the version, opens the store, works out how many keys there are and whether they fit on
 * the disk, replays the backup file through scanAndSwap, syncs, and writes the new version last.
 * RunEnd carries what finishRun must know: the version written, if one was, and failures that came
 * after it. dstore_, moved_ and scanned_total_ are shared state, so runs on one object must not
 * overlap.
 */
#include "migration/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "migration/backup_file.h"
#include "blockkeys/block_key.h"
#include "config/config.h"
#include "migration/buffered_writer.h"
#include "migration/ds_key.h"
#include "migration/fastpath.h"
#include "migration/line_reader.h"
#include "migration/space_check.h"
#include "migration/tuning.h"
#include "migration/swapper.h"
#include "progress/progress.h"
#include "tools/lock/lock.h"
#include "tools/mfsr/mfsr.h"
#include "tools/migrate/interrupt.h"
#include "tools/repolock/repolock.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

const Key kBlocksPrefix = NewKey("/blocks");
const Key kFilestorePrefix = NewKey("/filestore");

}  // namespace

FileLimitChange RaisedFileLimit;

namespace {
// A zero `after` means that the limit was not raised, and nothing is printed then.
void reportFileLimit() {
  if (RaisedFileLimit.after != 0) {
    stump::PrintVerbose("  - raised the open-file limit from %d to %d", RaisedFileLimit.before,
                        RaisedFileLimit.after);
  }
}
}  // namespace

Error Migration::lock(const migrate::Options& opts, LockHandle* out) {
  stump::PrintVerbose("locking repo at %q", opts.flags.Path);
  return repolock::Lock2(opts.flags.Path, out);
}

Migration::Migration(OpenFunc open) : open_(std::move(open)) {}
Migration::~Migration() {
  // Only reached with a store still open when a run was abandoned by an
  // exception; its outcome has nobody left to go to.
  if (dstore_) (void)dstore_->Close();
}

void Migration::SetContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

// Without a context from SetContext, a run listens to the process-wide interrupt context.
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
  // The opener fills a local pointer, so a failed open leaves dstore_ null and finishRun has no
  // store to close.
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

// Syncs the moves made so far even though the run stops here. The interruption is reported either
// way, and a failed sync is joined behind it instead of replacing it.
Error Migration::interrupted(uint64_t moved, uint64_t total) {
  Error sync = syncStore();
  Error what = migrate::Interrupted(Format("%s of %s moved; run the same command again to finish",
                                           progress::Thousands(moved),
                                           progress::Thousands(total)));
  return sync ? Error::Join({what, sync}) : what;
}

// Estimates what `work` will need per file system and fails when it does not fit. It needs dstore_
// open, and the `direct` flags in `work` must be set before the call because the estimate is made
// from them.
Error Migration::checkSpace(const migrate::Options& opts, const std::vector<PrefixWork>& work,
                            bool reverse) {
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
  std::vector<SpaceNeed> needs;
  if (Error err = EstimateSpace(stores, work, reverse, dstore_, StatFileSystem, &needs); err) {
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

// Rebuilds the per-prefix work list from the backup file, since the reverse run has no scan to
// supply it. A line "/blocks/X" adds one key under "/blocks" and puts the multihash form of X,
// which is where the value lives now, into that prefix's sample.
Error Migration::reverseWork(const std::string& path, std::vector<PrefixWork>* work) {
  work->clear();
  Fd f;
  if (Error err = getBackupFile(path, &f); err) return err;
  LineReader reader(&f);
  std::map<std::string, std::pair<uint64_t, KeySample>> by_prefix;
  std::string line;
  while (reader.Next(&line)) {
    if (line.empty()) continue;
    const Key old_key = NewKey(line);
    Cid cid;
    // A line that does not parse fails the replay itself, with its message.
    if (dsKeyToCid(NewKey(old_key.BaseNamespace()), &cid)) continue;
    const Key parent = old_key.Parent();
    // A prefix seen for the first time gets a fresh entry whose count starts at zero.
    auto& [keys, sample] = by_prefix[parent.String()];
    keys++;
    sample.Add(parent.Child(NewKeyFromBinary(cid.HashView())));
  }
  // Next returns false at the end of the file and on a read error alike, so the error has to be
  // asked for after the loop.
  if (Error err = reader.err(); err) return err;
  for (auto& [prefix, entry] : by_prefix) {
    work->push_back(PrefixWork{NewKey(prefix), entry.first, entry.second.keys(), false});
  }
  return Error();
}

// Reports a full disk with the progress made and how to resume. The text names the member that is
// ErrDiskFull, or `err` itself when no member matches, while the returned error wraps the whole of
// `err`.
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

// Ends a run on success and failure alike. `later` and `causes` run in parallel: each message has
// its cause at the same index, so the two must grow together.
Error Migration::finishRun(const migrate::Options& opts, Error err, const RunEnd& end,
                           LockHandle held) {
  std::vector<std::string> later = end.later_failures;
  std::vector<Error> causes = end.later_causes;
  if (dstore_) {
    // The store is closed while the lock is still held, so no other holder of the lock can meet a
    // store that is still being closed.
    if (Error close_err = dstore_->Close(); close_err) {
      later.push_back(Format("closing the datastore failed: %s", close_err));
      causes.push_back(close_err);
    }
    // Dropped even when Close failed, so that the destructor does not close it a second time.
    dstore_.reset();
  }
  if (Error unlock_err = held->Close(); unlock_err) {
    later.push_back(Format("releasing the repository lock failed: %s; remove %s by hand",
                           unlock_err, JoinPath(opts.flags.Path, repolock::kLockFile)));
    causes.push_back(unlock_err);
  }
  // A written version means the migration itself succeeded, so only later failures are left to
  // report, for example "version 12 written; closing the datastore failed: ...". The summary is
  // printed only when there are none.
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
  // The run's own error stays first in the join; the clean-up failures follow it.
  for (size_t i = 0; i < later.size(); i++) all.push_back(Error::Wrap(causes[i], later[i]));
  return Error::Join(all);
}

Error Migration::Apply(const migrate::Options& opts) {
  stump::Verbose = opts.Verbose;
  stump::Print("applying %s repo migration", Versions());
  reportFileLimit();
  LockHandle held;
  // Without the lock there is nothing to close or release, so finishRun is skipped.
  if (Error err = lock(opts, &held); err) return err;
  RunEnd end;
  Error err = applyLocked(opts, &end);
  return finishRun(opts, err, end, std::move(held));
}

Error Migration::applyLocked(const migrate::Options& opts, RunEnd* end) {
  const mfsr::RepoPath repo(opts.flags.Path);
  stump::PrintVerbose("  - verifying version is '11'");
  // Checked before the store is opened, so a repository at another version is left without its
  // datastore being touched.
  if (Error err = repo.CheckVersion("11"); err) return err;

  if (Error err = open(opts); err) return err;
  const ContextPtr ctx = context();

  stump::PrintVerbose("  - starting CIDv1 to raw multihash block migration");
  const std::string backup_path = JoinPath(opts.flags.Path, kBackupFile);
  Scanned scanned;
  if (Error err = scanToBackup(opts, ctx, &scanned); err) return err;
  std::vector<PrefixWork>& work = scanned.work;
  // Every line of the file is replayed, the earlier runs' lines included.
  const uint64_t to_move = scanned.earlier_lines + scanned.appended;
  // With 300 lines left by earlier runs and 200 appended now, the total is 500, and progress
  // messages count against that.
  scanned_total_ = to_move;
  if (ctx->Done()) return interrupted(0, to_move);

  if (EnableFlatFSFastPath) {
    FlatFSBlockstore fs;
    for (PrefixWork& w : work) w.direct = w.prefix == kBlocksPrefix && !IsBasicFlatFSBlockstore(dstore_, &fs);
  }
  // Comes after the scan, which supplies `work`, and before the first move, so a lack of space
  // stops the run with no block moved by it.
  if (Error err = checkSpace(opts, work, /*reverse=*/false); err) {
    stump::PrintError(err);
    return err;
  }

  Replayed replayed;
  Error err = scanAndSwap(backup_path, /*reverse=*/false, &replayed);
  moved_ = replayed.total;
  // Tested before `err`, so an error caused by the cancellation is reported as an interruption. A
  // replay that finished just as the context ended also stops here: version 12 is not written, and
  // the same command must be run again.
  if (ctx->Done()) return interrupted(replayed.total, to_move);
  if (Is(err, ErrDiskFull)) return diskFull(err, replayed.total, to_move);
  if (err) {
    stump::PrintError(err);
    return err;
  }
  // Version last: every move is durable before "12" can be seen.
  if (Error err = syncStore(); err) {
    stump::PrintError(err);
    return err;
  }
  if (Error err = repo.WriteVersion("12"); err) {
    stump::PrintError("failed to write version file");
    return err;
  }
  // Set only once WriteVersion has succeeded; from here on finishRun treats a failure as something
  // left to do, not as a failed migration.
  end->version_written = "12";
  stump::Print("updated version file");
  return Error();
}

Error Migration::Revert(const migrate::Options& opts) {
  stump::Verbose = opts.Verbose;
  stump::Print("reverting %s repo migration", Versions());
  reportFileLimit();
  LockHandle held;
  if (Error err = lock(opts, &held); err) return err;
  RunEnd end;
  Error err = revertLocked(opts, &end);
  return finishRun(opts, err, end, std::move(held));
}

Error Migration::revertLocked(const migrate::Options& opts, RunEnd* end) {
  const mfsr::RepoPath repo(opts.flags.Path);
  const std::string backup = JoinPath(opts.flags.Path, kBackupFile);
  stump::PrintVerbose("  - verifying version is '12'");
  if (Error err = repo.CheckVersion("12"); err) {
    std::string version;
    // An Error is true on failure, so the negation means the version could be read. The longer
    // message needs both version 11 and a backup file that still exists, the state that either an
    // unfinished forward run or an almost finished reverse run leaves.
    if (!repo.Version(&version) && version == "11" && ::access(backup.c_str(), F_OK) == 0) {
      return Errorf(
          "%w\nthe repository is at version 11 and still holds %s. Either a reverse run wrote "
          "version 11 but could not rename that file: then the reverse migration is complete; "
          "rename it to %s.reverted by hand. Or a forward run was interrupted before it wrote "
          "version 12: then run the forward migration (without -revert) again to finish it, "
          "and revert afterwards if you still want to",
          err, kBackupFile, kBackupFile);
    }
    return err;
  }

  stump::PrintVerbose("  - starting raw multihash to CIDv1 block migration");
  // Cleared because the total is only counted when the space check runs; otherwise an earlier
  // run's figure on this object would remain.
  scanned_total_ = 0;
  if (Error err = open(opts); err) return err;
  const ContextPtr ctx = context();

  if (!SkipSpaceCheck) {
    std::vector<PrefixWork> work;
    // A file that cannot be read fails the replay below, with its own
    // messages; there is nothing to check then.
    if (Error err = reverseWork(backup, &work); err) work.clear();
    // Three keys under one prefix and two under another give 5. Blank lines and lines that do not
    // parse are not in this total.
    for (const PrefixWork& w : work) scanned_total_ += w.keys;
    if (EnableFlatFSFastPath) {
      // The reverse direct path hard-links block files: no copies.
      FlatFSBlockstore fs;
      for (PrefixWork& w : work) {
        w.direct = w.prefix == kBlocksPrefix && !IsBasicFlatFSBlockstore(dstore_, &fs);
      }
    }
    if (Error err = checkSpace(opts, work, /*reverse=*/true); err) {
      stump::PrintError(err);
      return err;
    }
  }

  Replayed replayed;
  Error err = scanAndSwap(backup, /*reverse=*/true, &replayed);
  moved_ = replayed.total;
  // The total here is the line count from the replay itself, which is there even when the space
  // check, and with it reverseWork, was skipped.
  if (ctx->Done()) return interrupted(replayed.total, replayed.lines);
  if (Is(err, ErrDiskFull)) return diskFull(err, replayed.total, replayed.lines);
  if (err) {
    stump::PrintError(err);
    return err;
  }
  // Every copy back is durable before "11" can be seen.
  if (Error err = syncStore(); err) {
    stump::PrintError(err);
    return err;
  }
  if (Error err = repo.WriteVersion("11"); err) {
    stump::PrintError("failed to write version file");
    return err;
  }
  end->version_written = "11";
  stump::Print("reverted version file to version 11");
  // "11" is durable (WriteVersion syncs the directory); only now may the
  // file that a rerun of the reverse run would need lose its name.
  if (::rename(backup.c_str(), (backup + ".reverted").c_str()) != 0) {
    Error rename_err = LinkError("rename", backup, backup + ".reverted", errno);
    // Version 11 is already written, so a failed rename is recorded for finishRun instead of being
    // returned as the run's error. The message and its cause are pushed as a pair.
    end->later_failures.push_back(Format("renaming the backup file failed: %s; rename it to "
                                         "%s.reverted by hand",
                                         rename_err, kBackupFile));
    end->later_causes.push_back(rename_err);
    // Nothing was renamed, so there is no directory change to sync.
    return Error();
  }
  // The rename itself lasts through a power cut only once the directory holding the name is
  // synced.
  if (Error sync_err = SyncDirectory(opts.flags.Path); sync_err) {
    end->later_failures.push_back(
        Format("syncing the repository directory after renaming the backup file failed: %s; "
               "run sync before the machine is turned off",
               sync_err));
    end->later_causes.push_back(sync_err);
  }
  return Error();
}

}  // namespace nolt::migration
