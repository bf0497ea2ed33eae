#include "migration/migration.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/filepath.h"
#include "base/os_error.h"
#include "base/task_group.h"
#include "migration/backup_file.h"
#include "migration/buffered_writer.h"
#include "migration/swapper.h"
#include "tools/lock/lock.h"
#include "tools/mfsr/mfsr.h"
#include "tools/repolock/repolock.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

const Key kBlocksPrefix = NewKey("/blocks");
const Key kFilestorePrefix = NewKey("/filestore");

// Releases the repository lock when the run ends, whatever the outcome.
class LockRelease {
 public:
  explicit LockRelease(LockHandle l) : lock_(std::move(l)) {}
  ~LockRelease() {
    // A lock file left behind names this process, so the next run finds it stale.
    (void)lock_->Close();
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  LockHandle lock_;
};

// Closes the datastore when the run ends; declared after the LockRelease
// so that the store is closed before the lock goes.
class StoreClose {
 public:
  explicit StoreClose(std::shared_ptr<Batching>* store) : store_(store) {}
  ~StoreClose() {
    // The changes that matter were synced before the version was written.
    if (*store_) (void)(*store_)->Close();
    store_->reset();
  }
  StoreClose(const StoreClose&) = delete;
  StoreClose& operator=(const StoreClose&) = delete;

 private:
  std::shared_ptr<Batching>* store_;
};

}  // namespace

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
  return repolock::Lock2(opts.flags.Path, out);
}

Migration::Migration(OpenFunc open) : open_(std::move(open)) {}
Migration::~Migration() {
  if (dstore_) (void)dstore_->Close();  // an early exit; the run reports its own failure
}

Error Migration::open(const migrate::Options& opts) {
  if (dstore_) {
    (void)dstore_->Close();  // reopened next; a store that cannot close fails the open
    dstore_.reset();
  }
  std::shared_ptr<Batching> store;
  if (Error err = open_(opts.flags.Path, &store); err) return err;
  dstore_ = std::move(store);
  return Error();
}

Error Migration::Apply(const migrate::Options& opts) {
  stump::Verbose = opts.Verbose;
  stump::Print("applying %s repo migration", Versions());
  reportFileLimit();
  LockHandle held;
  if (Error err = lock(opts, &held); err) return err;
  LockRelease release(std::move(held));

  const mfsr::RepoPath repo(opts.flags.Path);
  stump::PrintVerbose("  - verifying version is '11'");
  if (Error err = repo.CheckVersion("11"); err) return err;

  if (Error err = open(opts); err) return err;
  StoreClose close_store(&dstore_);

  stump::PrintVerbose("  - starting CIDv1 to raw multihash block migration");
  scanned_total_ = 0;
  File backup;
  if (Error err = createBackupFile(opts.flags.Path, kBackupFile, &backup); err) {
    stump::PrintError(err);
    return err;
  }
  {
    BufferedWriter writer(&backup, kBackupBufferSize);
    Channel<Swap> keys(kSwapQueueSize);
    Channel<bool> written(0);
    TaskGroup writer_task;
    writer_task.Go([&] { writeBackupLines(&keys, &writer, &written); });
    // Every exit of the scan waits for the writer and flushes, so that the
    // file never ends inside a line that a later run would append to.
    auto finish = [&]() -> Error {
      keys.Close();
      written.Recv();
      (void)writer_task.Wait();  // the writer's failure sticks in it; Flush reports it
      Error err = writer.Flush();
      // The list must outlive a power cut once old keys are deleted: the
      // reverse run needs it.
      if (!err) err = backup.Sync();
      Error close_err = backup.Close();
      return err ? err : close_err;
    };
    for (const Key& prefix : {kBlocksPrefix, kFilestorePrefix}) {
      stump::PrintVerbose("  - Adding keys in prefix %s to backup file", prefix);
      const CidSwapper swapper{prefix, dstore_, &keys};
      uint64_t count = 0;
      if (Error err = swapper.Prepare(&count); err) {
        (void)finish();  // the scan's failure is reported; the file is not used
        stump::PrintError(err);
        return err;
      }
      stump::Print("%d CIDv1 keys added to backup file for %s", count, prefix);
      scanned_total_ += count;
    }
    // A key that did not reach the file would never be moved, and would be
    // invisible once version 12 is written.
    if (Error err = finish(); err) {
      stump::PrintError(err);
      return err;
    }
  }

  if (Error err = scanAndSwap(JoinPath(opts.flags.Path, kBackupFile), /*reverse=*/false); err) {
    stump::PrintError(err);
    return err;
  }
  if (Error err = repo.WriteVersion("12"); err) {
    stump::PrintError("failed to write version file");
    return err;
  }
  stump::Print("updated version file");
  return Error();
}

Error Migration::Revert(const migrate::Options& opts) {
  stump::Verbose = opts.Verbose;
  stump::Print("reverting %s repo migration", Versions());
  reportFileLimit();
  LockHandle held;
  if (Error err = lock(opts, &held); err) return err;
  LockRelease release(std::move(held));

  const mfsr::RepoPath repo(opts.flags.Path);
  stump::PrintVerbose("  - verifying version is '12'");
  if (Error err = repo.CheckVersion("12"); err) return err;

  stump::PrintVerbose("  - starting raw multihash to CIDv1 block migration");
  if (Error err = open(opts); err) return err;
  StoreClose close_store(&dstore_);

  const std::string backup = JoinPath(opts.flags.Path, kBackupFile);
  if (Error err = scanAndSwap(backup, /*reverse=*/true); err) {
    stump::PrintError(err);
    return err;
  }
  if (Error err = repo.WriteVersion("11"); err) {
    stump::PrintError("failed to write version file");
    return err;
  }
  stump::Print("reverted version file to version 11");
  if (::rename(backup.c_str(), (backup + ".reverted").c_str()) != 0) {
    Error err = LinkError("rename", backup, backup + ".reverted", errno);
    stump::PrintError("could not rename the backup file, but migration worked: %s", err);
    return err;
  }
  return Error();
}

}  // namespace nolt::migration
