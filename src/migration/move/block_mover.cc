#include "migration/move/block_mover.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/filesystem.h"
#include "base/os_error.h"
#include "base/task_group.h"
#include "stores/flatfs/layout.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

bool LinksRefused(const Error& err) { return Is(err, ErrLinksRefused) || Is(err, ErrCrossDevice); }

// Temporary names in a shard directory: readers of the store skip "put-"
// files, as they skip those of the store's own older writers.
constexpr std::string_view kTempPrefix = flatfs::kMigrationTempPrefix;
constexpr int kTempAttempts = 1000;

}  // namespace

void LinkSupport::Refuse(const Error& why) {
  refused_.store(true, std::memory_order_release);
  std::call_once(told_, [&] {
    stump::PrintVerbose("hard links refused (%s): renaming or copying block files instead", why);
  });
}

Error MoveBlockFile(FileSystem& fs, const std::string& from, const std::string& to,
                    const std::string& to_dir) {
  LinkSupport links;
  Error unlink_err;
  BlockMover mover(fs, std::string(DirPart(to_dir)), MoverOptions{Barrier::kSyncDirs, 1}, &links,
                   [&](const std::string&, const std::string&, const Error& err) {
                     unlink_err = err;
                   });
  // A failed barrier of the group (of one) is final: the old name stays.
  if (Error err = mover.Move(from, to, to_dir); err) return err;
  if (Error err = mover.Finish(); err) return err;
  return unlink_err;
}

BlockMover::BlockMover(FileSystem& fs, std::string root, MoverOptions options, LinkSupport* links,
                       UnlinkFailed unlink_failed, SyncFailure* sync_failure)
    : fs_(fs),
      root_(std::move(root)),
      options_(options),
      links_(links),
      next_barrier_(options.group == 0 ? 1 : options.group),
      unlink_failed_(std::move(unlink_failed)),
      sync_failure_(sync_failure != nullptr ? sync_failure : &own_sync_failure_) {}

Error BlockMover::WithDir(const std::string& dir, const std::function<Error()>& op,
                          int64_t* dir_size) {
  Error err = op();
  if (!Is(err, ErrNotExist) || dirs_.contains(dir)) {
    if (err.ok()) dirs_.insert(dir);
    return err;
  }
  // Either the directory or the source is missing; the directory is known
  // from now on, and the retry tells which.
  if (Error mk = EnsureDir(dir, dir_size); mk) return mk;
  return op();
}

Error BlockMover::EnsureDir(const std::string& dir, int64_t* dir_size) {
  if (dirs_.contains(dir)) return Error();
  if (Error mk = fs_.Mkdir(dir, 0755); mk.ok()) {
    changed_ = true;
    root_dirty_ = true;
    FileInfo info;
    if (dir_size != nullptr && fs_.Stat(dir, &info).ok()) *dir_size += info.size;
  } else if (!Is(mk, ErrExist)) {
    return mk;
  }
  dirs_.insert(dir);
  return Error();
}

Error BlockMover::Link(const std::string& from, const std::string& to, const std::string& to_dir,
                       bool* remove_later) {
  *remove_later = false;
  if (!links_->refused()) {
    Error err = WithDir(to_dir, [&] { return fs_.Link(from, to); }, nullptr);
    if (err.ok()) {
      Touch(to_dir);
      *remove_later = true;
      return Error();
    }
    if (Is(err, ErrExist)) {
      FileInfo a, b;
      if (Error st = fs_.Stat(from, &a); st) return st;
      if (Error st = fs_.Stat(to, &b); st) return st;
      if (a.dev == b.dev && a.ino == b.ino) {
        // A run cut between the link and the unlink: the new name's entry
        // may not be durable yet, so it waits for the barrier too.
        Touch(to_dir);
        *remove_later = true;
        return Error();
      }
      // Another file holds the name: replace it, as a rename always did.
      if (Error mv = fs_.Rename(from, to); mv) return mv;
      Touch(to_dir);
      Touch(DirPart(from));
      return Error();
    }
    if (!LinksRefused(err)) return err;
    links_->Refuse(err);
  }
  Error err = WithDir(to_dir, [&] { return fs_.Rename(from, to); }, nullptr);
  if (err) return err;
  Touch(to_dir);
  Touch(DirPart(from));
  return Error();
}

Error BlockMover::RemoveOld(const std::string& from) {
  if (sync_failure_->failed()) {
    return Error::Wrap(Error::Join({ErrSyncFailed, ErrSyncSkipped}),
                       "not removed after a failed sync: " + sync_failure_->first().message());
  }
  return RemoveName(from);
}

Error BlockMover::RemoveName(const std::string& from) {
  Error err = fs_.Remove(from);
  if (err && !Is(err, ErrNotExist)) return err;
  // Gone either way; its directory's entry must become durable.
  Touch(DirPart(from));
  return Error();
}

Error BlockMover::Move(const std::string& from, const std::string& to, const std::string& to_dir) {
  bool later = false;
  if (Error err = Link(from, to, to_dir, &later); err) return err;
  if (later) pending_.push_back(PendingUnlink{from, to});
  if (sync_failure_->failed()) {
    // No barrier of this run is trusted any more: the old name stays.
    pending_.clear();
    return Error();
  }
  if (pending_.size() >= next_barrier_) return BarrierThenUnlink();
  return Error();
}

Error BlockMover::Copy(const std::string& from, const std::string& to, const std::string& to_dir,
                       int64_t* added) {
  *added = 0;
  FileInfo src;
  if (Error err = fs_.Stat(from, &src); err) return err;
  if (!links_->refused()) {
    Error err = WithDir(to_dir, [&] { return fs_.Link(from, to); }, added);
    if (err.ok()) {
      Touch(to_dir);
      *added += src.size;
      return Error();
    }
    if (LinksRefused(err)) {
      links_->Refuse(err);
    } else if (!Is(err, ErrExist)) {
      return err;
    }
  }
  // The name may be taken; look at what holds it.
  FileInfo dst;
  bool taken = false;
  if (Error err = fs_.Stat(to, &dst); err.ok()) {
    taken = true;
    if (dst.dev == src.dev && dst.ino == src.ino) return Error();  // copied before
  } else if (!Is(err, ErrNotExist)) {
    return err;
  }
  // Build the new file under a temporary name in the target directory,
  // then rename it over the name: readers see the old file or the new one.
  if (Error err = EnsureDir(to_dir, added); err) return err;
  std::string tmp;
  if (Error err = TempName(to_dir, &tmp); err) return err;
  if (!links_->refused()) {
    Error err = fs_.Link(from, tmp);
    if (LinksRefused(err)) {
      links_->Refuse(err);
    } else if (err) {
      return err;
    }
  }
  if (links_->refused()) {
    if (Error err = CopyData(from, tmp); err) {
      // The copy failed; its temporary file must not stay behind.
      (void)fs_.Remove(tmp);  // best effort: the failure above is reported
      return err;
    }
  }
  if (Error err = fs_.Rename(tmp, to); err) {
    (void)fs_.Remove(tmp);  // best effort: the rename's failure is reported
    return err;
  }
  Touch(to_dir);
  *added += src.size - (taken ? dst.size : 0);
  return Error();
}

Error BlockMover::TempName(const std::string& dir, std::string* out) {
  // Only the name is chosen here; the link or the exclusive create that
  // follows claims it, and this mover is the only writer of `dir`.
  for (int i = 0; i < kTempAttempts; i++) {
    std::string name = dir;
    name.append("/").append(kTempPrefix).append(std::to_string(temp_seq_++));
    FileInfo info;
    Error err = fs_.Stat(name, &info);
    if (Is(err, ErrNotExist)) {
      *out = std::move(name);
      return Error();
    }
    if (err) return err;
  }
  return Errorf("no free temporary name in %s", dir);
}

Error BlockMover::CopyData(const std::string& from, const std::string& tmp) {
  std::string data;
  if (Error err = ReadFile(fs_, from, &data); err) return err;
  Fd out;
  if (Error err = fs_.CreateExclusive(tmp, 0644, &out); err) return err;
  if (Error err = fs_.Write(out, data); err) return err;
  if (options_.barrier == Barrier::kSyncDirs) {
    // Directory syncs do not carry file data: sync the copy itself.
    if (Error err = fs_.Sync(out); err) return err;
  }
  return out.Close();
}

Error BlockMover::Exists(const std::string& path, bool* exists) {
  FileInfo info;
  Error err = fs_.Stat(path, &info);
  *exists = err.ok();
  if (Is(err, ErrNotExist)) return Error();
  return err;
}

Error BlockMover::MakeDurable() {
  switch (options_.barrier) {
    case Barrier::kNone:
      break;
    case Barrier::kSyncFs: {
      auto sync = [this] { return fs_.SyncFs(root_); };
      if (Error err = options_.shared != nullptr ? options_.shared->Sync(sync) : sync(); err) {
        return err;
      }
      break;
    }
    case Barrier::kSyncDirs:
      for (const std::string& dir : dirty_) {
        if (Error err = fs_.SyncDir(dir); err) return err;
      }
      if (root_dirty_) {
        if (Error err = fs_.SyncDir(root_); err) return err;
      }
      break;
  }
  Clean();
  return Error();
}

void BlockMover::Clean() {
  dirty_.clear();
  root_dirty_ = false;
  changed_ = false;
}

Error BlockMover::SyncAll(const std::vector<BlockMover*>& movers) {
  bool changed = false;
  for (const BlockMover* m : movers) changed = changed || m->changed_;
  if (!changed) return Error();
  BlockMover* first = movers.front();
  SyncFailure* const failure = first->sync_failure_;
  auto skipped = [&] {
    for (BlockMover* m : movers) m->Clean();
    return Error::Wrap(Error::Join({ErrSyncFailed, ErrSyncSkipped}),
                       "the moved block files were not made durable after a failed sync: " +
                           failure->first().message());
  };
  if (failure->failed()) return skipped();
  Error err;
  if (first->options_.barrier == Barrier::kSyncDirs) {
    for (BlockMover* m : movers) {
      if (m->changed_ && (err = m->MakeDurable())) break;
    }
  } else {
    // One sync of the file system covers every mover's changes.
    err = first->MakeDurable();
  }
  if (err) {
    if (!failure->Record(err)) return skipped();
    for (BlockMover* m : movers) m->Clean();
    return Error::Wrap(Error::Join({ErrSyncFailed, err}),
                       "could not make the moved block files durable: " + err.message());
  }
  for (BlockMover* m : movers) m->Clean();
  return Error();
}

void BlockMover::Touch(std::string_view dir) {
  changed_ = true;
  if (options_.barrier == Barrier::kSyncDirs) dirty_.emplace(dir);
}

Error BlockMover::Unlinks() {
  for (const PendingUnlink& p : pending_) {
    Error err = RemoveName(p.from);
    if (err.ok()) continue;
    // The new name is durable: the block is moved; the old name left
    // behind fails the pair, so that a rerun removes it.
    if (unlink_failed_) unlink_failed_(p.from, p.to, err);
  }
  pending_.clear();
  return Error();
}

Error BlockMover::BarrierThenUnlink() {
  if (sync_failure_->failed()) return Abandon();
  if (Error err = MakeDurable(); err) {
    // One failed barrier, one line: a mover whose barrier failed after
    // another's (the same shared syncfs, say) counts as skipped.
    if (!sync_failure_->Record(err)) return Abandon();
    pending_.clear();
    return Error::Wrap(Error::Join({ErrSyncFailed, err}),
                       "could not make the moved block files durable: " + err.message());
  }
  // Another mover's barrier may have failed while this one ran; its
  // failure may cover this mover's links too.
  if (sync_failure_->failed()) return Abandon();
  if (Error err = Unlinks(); err) return err;
  return Error();
}

Error BlockMover::Abandon() {
  pending_.clear();
  if (!changed_) return Error();
  return Error::Wrap(Error::Join({ErrSyncFailed, ErrSyncSkipped}),
                     "the moved block files were not made durable after a failed sync: " +
                         sync_failure_->first().message());
}

Error BlockMover::Finish() {
  if (changed_ || !pending_.empty()) {
    if (Error err = BarrierThenUnlink(); err) return err;
  }
  // The unlinks (and renames) since the first barrier. Nothing waits for
  // this one; its failure is still the pool's.
  if (changed_) return BarrierThenUnlink();
  return Error();
}

namespace {

// Removes the temporary names in one shard directory and makes their
// removal durable; `*removed` counts them.
Error RemoveTempNamesIn(FileSystem& fs, const std::string& dir, uint64_t* removed) {
  std::vector<std::string> names;
  Error listed = fs.ReadDir(dir, [&](const DirEntry& e) {
    if (!e.is_dir && flatfs::IsMigrationTempName(e.name)) names.emplace_back(e.name);
    return true;
  });
  if (listed) return listed;
  if (names.empty()) return Error();
  for (const std::string& name : names) {
    Error err = fs.Remove(dir + "/" + name);
    if (err && !Is(err, ErrNotExist)) return err;
    (*removed)++;
  }
  // As the store does: a file system without directory syncs orders its
  // metadata itself.
  Error synced = fs.SyncDir(dir);
  if (Is(synced, ErrDirSyncUnsupported)) return Error();
  return synced;
}

}  // namespace

Error RemoveTempNames(FileSystem& fs, const std::string& root, size_t threads,
                      uint64_t* removed) {
  *removed = 0;
  std::vector<std::string> dirs;
  Error listed = fs.ReadDir(root, [&](const DirEntry& e) {
    // Shard directories; the store's own ".temp" is the store's to empty.
    if (e.is_dir && !e.name.starts_with(".")) dirs.push_back(root + "/" + std::string(e.name));
    return true;
  });
  if (listed) return listed;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0};
  std::mutex mu;
  std::vector<Error> errs;
  auto task = [&] {
    for (size_t i = next++; i < dirs.size(); i = next++) {
      uint64_t n = 0;
      Error err = RemoveTempNamesIn(fs, dirs[i], &n);
      total += n;
      if (err) {
        std::lock_guard<std::mutex> l(mu);
        errs.push_back(err);
      }
    }
  };
  {
    TaskGroup tasks;
    const size_t n = std::min(std::max<size_t>(threads, 1), std::max<size_t>(dirs.size(), 1));
    for (size_t i = 1; i < n; i++) {
      try {
        tasks.Go(task);
      } catch (const std::system_error&) {
        break;  // out of threads: this one lists the rest
      }
    }
    task();
    (void)tasks.Wait();  // the tasks report through `errs`
  }
  *removed = total.load();
  return Error::Join(errs);
}

}  // namespace nolt::migration
