/*
 * Carries out the store's reads and writes on value files, and creates and opens the store. Put,
 * Delete and Link check the key, hold shutdown_lock_ shared and go through DoWriteOp, which picks
 * one writer per key and hands the work to DoPut, DoDelete or DoLink. Those adjust disk_usage_,
 * signal tracker_ and leave the changed directories in dirty_ for Barrier, which Sync and Close
 * run. Reads encode the key and go straight to the file system, without shutdown_lock_. Open
 * empties the temporary directory, reads the shard function, measures the tree and only then
 * starts the checkpoint task.
 */
#include "stores/flatfs/flatfs.h"

#include <fcntl.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/temp_file_guard.h"
#include "stores/flatfs/batch.h"
#include "stores/flatfs/layout.h"
#include "stores/flatfs/retry.h"
#include "stores/flatfs/walk.h"

namespace nolt::flatfs {

size_t SyncFsAbove = 4;

// Members are initialized in the order the class declares them: temp_path_ is built from the
// member path_, because the parameter has been moved from by then. The tracker receives the
// address of disk_usage_, which is declared before it and so is constructed earlier and destroyed
// later.
Datastore::Datastore(FileSystem& fs, std::string path, ShardIdV1 shard, const Options& opts)
    : fs_(fs),
      path_(std::move(path)),
      temp_path_(JoinPath(path_, kTempDirName)),
      shard_(shard),
      shard_str_(shard.String()),
      sync_(opts.sync),
      tracker_(std::make_unique<DiskUsageTracker>(fs_, path_, temp_path_, &disk_usage_,
                                                  opts.disk_usage_threads)) {}

Datastore::~Datastore() {
  (void)Close();  // a caller who wants the outcome calls Close() first
}

void Datastore::Encode(const Key& key, std::string* dir, std::string* file) const {
  EncodeKey(path_, shard_, key.String(), dir, file);
}

// The loop ends when this call has run the operation itself, or when another writer of the key has
// succeeded. If the writer waited for fails, the waiter goes round again and may become the owner.
// Success with *done false means that `op` was not run, and op.deleted_in is then left unwritten.
Error Datastore::DoWriteOp(const std::string& key, const Op& op, bool* done) {
  for (;;) {
    bool owner = false;
    std::shared_ptr<OpMap::Record> rec = op_map_.Begin(key, &owner);
    if (!owner) {
      // A concurrent write of this key that succeeds counts for this one.
      if (rec->Wait()) {
        *done = false;
        return Error();
      }
      continue;
    }
    Error err;
    switch (op.kind) {
      case Op::Kind::kPut:
        err = DoPut(key, op.value);
        break;
      case Op::Kind::kDelete: {
        std::string dir;
        err = DoDelete(key, &dir);
        // With deleted_in set, the caller takes over the directory and nothing is marked here.
        // Otherwise it is marked dirty, but only if a file was really removed, since DoDelete
        // leaves `dir` empty in the other cases.
        if (op.deleted_in != nullptr) {
          *op.deleted_in = dir;
        } else if (!err && !dir.empty()) {
          MarkDirty(dir, false);
        }
        break;
      }
      case Op::Kind::kRename:
        err = RenameAndUpdateDiskUsage(std::string(op.tmp), std::string(op.dst));
        break;
      case Op::Kind::kLink:
        err = DoLink(std::string(op.tmp), std::string(op.dst));
        break;
    }
    // Each case above breaks rather than returns, so that a failed operation gets here too:
    // callers in Wait() for this record depend on the owner's Finish.
    op_map_.Finish(key, rec, err.ok());
    *done = err.ok();
    return err;
  }
}

Error Datastore::MakeDir(const std::string& dir, bool* created) {
  *created = false;
  Error err = fs_.Mkdir(dir, 0755);
  // Losing a race to create the directory ends here as well. *created stays false, so its size is
  // counted only by the call that made it.
  if (Is(err, ErrExist)) return Error();
  if (err) return err;
  *created = true;
  FileInfo info;
  // The figure only; a directory that cannot be sized counts as empty.
  if (!fs_.Stat(dir, &info) && info.size != 0) {
    UpdateDiskUsage(info.size);
    tracker_->Signal();
  }
  return Error();
}

Error Datastore::TempFile(Fd* fd, std::string* path) {
  return TempFileRetrying(fs_, temp_path_, kTempFilePrefix, fd, path);
}

// Keeps the figure right for a replaced file by taking off the old size first and adding whatever
// is at `dst` afterwards. Replacing 100 bytes with 150 gives -100 + 150 = +50; if the rename fails
// and the old file remains, -100 + 100 = 0.
Error Datastore::RenameAndUpdateDiskUsage(const std::string& tmp, const std::string& dst) {
  FileInfo info;
  if (Error err = fs_.Stat(dst, &info); !err) {
    UpdateDiskUsage(-info.size);
  } else if (!Is(err, ErrNotExist)) {
    return err;
  }
  Error err;
  for (int i = 1; i <= RetryAttempts; i++) {
    err = fs_.Rename(tmp, dst);
    // A missing path is final and ends the loop at once. Other failures are tried up to
    // RetryAttempts times, with a pause between tries but none after the last.
    if (!err || Is(err, ErrNotExist)) break;
    if (i < RetryAttempts) RetrySleep(i);
  }
  if (!fs_.Stat(dst, &info) && info.size != 0) {
    UpdateDiskUsage(info.size);
    tracker_->Signal();
  }
  return err;
}

Error Datastore::SyncDir(const std::string& dir) {
  // Some file systems cannot sync a directory; that must not fail a write.
  return SyncDirIfSupported(fs_, dir);
}

// Call this after the change of names, not before: a barrier running in between would take the
// entry and sync the directory while the new name is not yet in it.
void Datastore::MarkDirty(const std::string& dir, bool new_dir, bool data_pending) {
  std::lock_guard<std::mutex> l(dirty_mu_);
  dirty_.insert(dir);
  if (new_dir) dirty_.insert(path_);
  if (data_pending) data_pending_ = true;
}

Error Datastore::SyncDirs(const std::set<std::string>& dirs) {
  if (dirs.empty()) return Error();
  // The root counts towards the limit when it is in the set. With the limit at 4, four existing
  // shard directories are synced one by one, while four new ones plus the root make five and take
  // a single SyncFs.
  if (dirs.size() > SyncFsAbove) return fs_.SyncFs(path_);
  for (const std::string& dir : dirs) {
    if (Error err = SyncDir(dir)) return err;
  }
  return Error();
}

Error Datastore::Barrier() {
  std::set<std::string> dirs;
  bool data = false;
  {
    // The lock covers only the exchange, not the slow sync, so writers can go on marking
    // directories. What they add meanwhile is left for the next barrier.
    std::lock_guard<std::mutex> l(dirty_mu_);
    dirs.swap(dirty_);
    data = std::exchange(data_pending_, false);
  }
  // Unsynced data anywhere in the store: one syncfs covers it and every
  // name; otherwise the directories are enough.
  Error err = data ? fs_.SyncFs(path_) : SyncDirs(dirs);
  // Everything taken goes back, including directories that were synced before the failure; syncing
  // them again does no harm. Merging, and or-ing the flag, keeps what writers have marked since
  // the exchange.
  if (err) {
    std::lock_guard<std::mutex> l(dirty_mu_);
    dirty_.merge(dirs);
    data_pending_ = data_pending_ || data;
  }
  return err;
}

// Order matters here: shard directory, temporary file, data, close, rename, mark. The value is not
// visible under its key until the rename, so a failure before that leaves the old value in place.
Error Datastore::DoPut(const std::string& key, std::string_view value) {
  std::string dir, file;
  EncodeKey(path_, shard_, key, &dir, &file);
  bool created = false;
  if (Error err = MakeDir(dir, &created)) return err;

  Fd fd;
  std::string tmp;
  if (Error err = TempFile(&fd, &tmp)) return err;
  // Until the rename the file is only litter, swept from .temp at the next
  // open if its removal fails too.
  TempFileGuard temp(fs_, std::move(fd), std::move(tmp));

  if (Error err = fs_.Write(temp.fd(), value)) return err;
  if (sync_) {
    // The data before the name: after a power cut the key holds its old
    // value or this one, never a part of it.
    if (Error err = SyncFileLimited(fs_, temp.fd())) return err;
  }
  // A failed close can be the first report of a write error, so it is checked while the key still
  // has its old value.
  if (Error err = temp.fd().Close()) return err;
  if (Error err = RenameAndUpdateDiskUsage(temp.path(), file)) {
    // A new directory is a name to sync even though nothing went into it.
    if (created) MarkDirty(path_, false);
    return err;
  }
  // The file now lives under its final name, so the guard must no longer remove it.
  temp.Keep();
  // Without the sync option the data itself is still unsynced, and the flag makes the next barrier
  // a SyncFs of the whole store. With the option only the names are left to sync.
  MarkDirty(dir, created, /*data_pending=*/!sync_);
  return Error();
}

// On return *dir names the directory to sync if this call removed the file, and is empty if the
// file was missing or the removal failed.
Error Datastore::DoDelete(const std::string& key, std::string* dir) {
  std::string file;
  EncodeKey(path_, shard_, key, dir, &file);
  // The size has to be read before the removal, as there is nothing to measure afterwards.
  FileInfo info;
  if (Error err = fs_.Stat(file, &info)) {
    dir->clear();
    if (Is(err, ErrNotExist)) return Error();
    return err;
  }
  Error err;
  for (int i = 0; i < RetryAttempts; i++) {
    err = fs_.Remove(file);
    if (!err) {
      UpdateDiskUsage(-info.size);
      tracker_->Signal();
      return Error();
    }
    if (Is(err, ErrNotExist)) {
      dir->clear();  // removed by someone else meanwhile
      return Error();
    }
  }
  dir->clear();
  return err;
}

Error Datastore::DoLink(const std::string& src, const std::string& dst) {
  FileInfo info;
  // Checking the source first turns a missing one into ErrNotFound before any shard directory is
  // made for the target.
  if (Error err = fs_.Stat(src, &info)) {
    if (Is(err, ErrNotExist)) return ErrNotFound;
    return err;
  }
  std::string dir(DirPart(dst));
  bool created = false;
  if (Error err = MakeDir(dir, &created)) return err;
  if (Error err = fs_.Link(src, dst)) {
    if (created) MarkDirty(path_, false);
    return err;
  }
  UpdateDiskUsage(info.size);
  tracker_->Signal();
  MarkDirty(dir, created);
  return Error();
}

Error Datastore::Put(const Key& key, std::string_view value) {
  if (!KeyIsValid(key.String())) {
    return Errorf("when putting '%q': %v", key.String(), ErrInvalidKey);
  }
  // Writers share this lock and Close takes it alone. Close therefore waits for running writes,
  // and the directories they mark are in its last barrier.
  std::shared_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return ErrClosed;
  Op op{Op::Kind::kPut, value, {}, {}};
  bool done = false;
  return DoWriteOp(key.String(), op, &done);
}

Error Datastore::Delete(const Key& key) {
  // Put refuses such a key, so there is nothing to delete. The check comes before the shutdown
  // check, so this succeeds even on a closed store.
  if (!KeyIsValid(key.String())) return Error();
  std::shared_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return ErrClosed;
  Op op{Op::Kind::kDelete, {}, {}, {}};
  bool done = false;
  return DoWriteOp(key.String(), op, &done);
}

Error Datastore::Link(const Key& from, const Key& to) {
  if (!KeyIsValid(from.String())) return ErrNotFound;
  if (!KeyIsValid(to.String())) {
    return Errorf("when putting '%q': %v", to.String(), ErrInvalidKey);
  }
  std::shared_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return ErrClosed;
  std::string from_dir, from_file, to_dir, to_file;
  Encode(from, &from_dir, &from_file);
  Encode(to, &to_dir, &to_file);
  Op op{Op::Kind::kLink, {}, from_file, to_file};
  bool done = false;
  // The operation is registered under `to`, the name being written, so writes of `from` are not
  // held up. The op only views from_file and to_file, which live until this call returns.
  return DoWriteOp(to.String(), op, &done);
}

void Datastore::AccountAdded(const Key& key, int64_t bytes) {
  std::string dir, file;
  Encode(key, &dir, &file);
  UpdateDiskUsage(bytes);
  tracker_->Signal();
  // It is not known here whether the caller made the shard directory, so the root is marked as
  // well.
  MarkDirty(dir, /*new_dir=*/true);
}

void Datastore::AccountAddedIn(const std::vector<std::string>& dirs, int64_t bytes) {
  UpdateDiskUsage(bytes);
  tracker_->Signal();
  // Takes the lock directly instead of calling MarkDirty for each directory, which would lock
  // dirty_mu_ again every time.
  std::lock_guard<std::mutex> l(dirty_mu_);
  dirty_.insert(dirs.begin(), dirs.end());
  if (!dirs.empty()) dirty_.insert(path_);
}

Error Datastore::ReadFile(const std::string& path, std::string* out) {
  return ReadFileRetrying(fs_, path, out);
}

Error Datastore::Get(const Key& key, std::string* value) {
  if (!KeyIsValid(key.String())) return ErrNotFound;
  std::string dir, file;
  Encode(key, &dir, &file);
  Error err = ReadFile(file, value);
  if (Is(err, ErrNotExist)) return ErrNotFound;
  return err;
}

Error Datastore::Has(const Key& key, bool* exists) {
  *exists = false;
  if (!KeyIsValid(key.String())) return Error();
  std::string dir, file;
  Encode(key, &dir, &file);
  FileInfo info;
  Error err = fs_.Stat(file, &info);
  if (Is(err, ErrNotExist)) return Error();
  if (err) return err;
  *exists = true;
  return Error();
}

Error Datastore::GetSize(const Key& key, int64_t* size) {
  *size = -1;
  if (!KeyIsValid(key.String())) return ErrNotFound;
  std::string dir, file;
  Encode(key, &dir, &file);
  FileInfo info;
  Error err = fs_.Stat(file, &info);
  if (Is(err, ErrNotExist)) return ErrNotFound;
  if (err) return err;
  *size = info.size;
  return Error();
}

Error Datastore::Query(const query::Query& q, query::ResultsPtr* results) {
  *results = QueryTree(fs_, path_, shard_, q);
  return Error();
}

Error Datastore::Sync(const Key&) {
  // Held shared, so writes can go on during a barrier, but Close cannot start until it is done.
  std::shared_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return ErrClosed;
  // Every change is tracked by its directory, whatever its key: syncing
  // them all covers any prefix.
  return Barrier();
}

Error Datastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  *batch = std::make_unique<FlatfsBatch>(this);
  return Error();
}

Error Datastore::Close() {
  std::unique_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return Error();
  // Set before the barrier and under the exclusive lock, so no later write can mark a directory
  // that nothing would sync.
  shutdown_ = true;
  Error err = Barrier();
  tracker_->Stop();
  return err;
}

Error Datastore::DiskUsage(uint64_t* bytes) {
  // The figure is signed, and a negative one is reported as 0: cast directly, -1 would become
  // 18446744073709551615.
  const int64_t du = DiskUsageBytes();
  *bytes = du > 0 ? static_cast<uint64_t>(du) : 0;
  return Error();
}

std::string Datastore::Accuracy() const { return tracker_->Accuracy(); }

DatastoreInfo Datastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "flatfs";
  info.properties["path"] = path_;
  info.properties["shard"] = shard_str_;
  return info;
}

namespace {

FileSystem& FsOf(const Options& opts) { return opts.fs ? *opts.fs : PosixFileSystem(); }

// Whether the directory has no entries at all.
Error DirIsEmpty(FileSystem& fs, const std::string& path, bool* empty) {
  *empty = true;
  return fs.ReadDir(path, [&](const DirEntry&) {
    *empty = false;
    return false;
  });
}

std::string ParentDir(const std::string& path) { return std::string(DirPart(path)); }

Error Mismatch(const ShardIdV1& fun, const ShardIdV1& found) {
  return Errorf("specified shard func '%s' does not match repo shard func '%s'", fun.String(),
                found.String());
}

// Removes what an earlier process left in the temporary directory, or
// creates the directory.
Error ResetTempDir(FileSystem& fs, const std::string& temp) {
  // Names are collected first and removed after the listing ends, because removing entries from a
  // directory while reading it can disturb the listing.
  std::vector<std::string> names;
  Error err = fs.ReadDir(temp, [&](const DirEntry& e) {
    names.emplace_back(e.name);
    return true;
  });
  if (Is(err, ErrNotExist)) {
    if (Error mk = fs.Mkdir(temp, 0755)) {
      return Errorf("failed to create temporary directory: %w", mk);
    }
    return Error();
  }
  if (err) return Errorf("failed to remove temporary directory: %w", err);
  for (const std::string& name : names) {
    Error rm = fs.Remove(JoinPath(temp, name));
    if (rm && !Is(rm, ErrNotExist)) return Errorf("failed to remove temporary directory: %w", rm);
  }
  return Error();
}

}  // namespace

Error Create(const std::string& path, const ShardIdV1& fun, FileSystem& fs) {
  Error mk = fs.Mkdir(path, 0755);
  if (mk && !Is(mk, ErrExist)) return mk;
  ShardIdV1 stored;
  Error err = ReadShardFunc(path, &stored, fs);
  // Only an empty directory becomes a new store. One that has entries but no SHARDING file is
  // refused, so a store is not set up among unrelated files.
  if (err == ErrShardingFileMissing) {
    bool empty = false;
    if (Error e = DirIsEmpty(fs, path, &empty)) return e;
    if (!empty) return Errorf("directory missing %s file: %s", "SHARDING", path);
    if (Error e = WriteShardFunc(path, fun, fs)) return e;
    if (Error e = WriteReadme(path, fun, fs)) return e;
    // The new store must survive a power cut once it is used.
    Error sync = SyncDirIfSupported(fs, path);
    // `mk` is clear only if this call made the directory. Its own name is then new in the parent,
    // which has to be synced too.
    if (!sync && !mk) sync = SyncDirIfSupported(fs, ParentDir(path));
    return sync;
  }
  if (err) return err;
  if (fun.String() == stored.String()) return ErrDatastoreExists;
  return Mismatch(fun, stored);
}

Error Open(const std::string& path, const Options& opts, std::shared_ptr<Datastore>* out) {
  FileSystem& fs = FsOf(opts);
  FileInfo info;
  if (Error err = fs.Stat(path, &info)) {
    if (Is(err, ErrNotExist)) return ErrDatastoreDoesNotExist;
    return err;
  }
  const std::string root = CleanPath(path);
  // Done before the Datastore exists, so none of its own writes can have a temporary file there
  // yet.
  if (Error err = ResetTempDir(fs, JoinPath(root, kTempDirName))) return err;
  ShardIdV1 shard;
  if (Error err = ReadShardFunc(root, &shard, fs)) return err;

  // The constructor is private and open to this function as a friend; std::make_shared could not
  // call it.
  std::shared_ptr<Datastore> ds(new Datastore(fs, root, shard, opts));
  // Setting shutdown_ on failure makes the destructor's Close return at its first check, without a
  // barrier or a Stop for a task that was never started.
  if (Error err = ds->tracker_->Calculate()) {
    // Not opened: no checkpoint task runs, nothing to write back.
    ds->shutdown_ = true;
    return err;
  }
  ds->tracker_->Start();
  *out = std::move(ds);
  return Error();
}

Error Open(const std::string& path, bool sync, std::shared_ptr<Datastore>* out) {
  Options opts;
  opts.sync = sync;
  return Open(path, opts, out);
}

Error CreateOrOpen(const std::string& path, const ShardIdV1& fun, const Options& opts,
                   std::shared_ptr<Datastore>* out) {
  FileSystem& fs = FsOf(opts);
  if (opts.create) {
    Error err = Create(path, fun, fs);
    // ErrDatastoreExists means a store with the same shard function, the normal case on a restart.
    // A different function comes back as another error and stops here.
    if (err && err != ErrDatastoreExists) return err;
    return Open(path, opts, out);
  }
  // An existing store only: a directory that is missing or holds no store
  // is most likely a disk that is not mounted, and a store made there now
  // would hide the real one.
  FileInfo info;
  if (Error err = fs.Stat(path, &info)) {
    if (Is(err, ErrNotExist)) {
      return Errorf("%w: directory %s does not exist; is the disk mounted?", ErrStoreMissing,
                    path);
    }
    return err;
  }
  if (!info.is_dir()) return Errorf("%w: %s is not a directory", ErrStoreMissing, path);
  ShardIdV1 found;
  Error err = ReadShardFunc(path, &found, fs);
  if (err == ErrShardingFileMissing) {
    return Errorf("%w: %s has no %s file; is the disk mounted?", ErrStoreMissing, path,
                  "SHARDING");
  }
  if (err) return err;
  // Open takes the shard function from the file without comparing it to anything, so the caller's
  // expectation has to be checked before the call.
  if (fun.String() != found.String()) return Mismatch(fun, found);
  return Open(path, opts, out);
}

Error CreateOrOpen(const std::string& path, const ShardIdV1& fun, bool sync,
                   std::shared_ptr<Datastore>* out) {
  Options opts;
  opts.sync = sync;
  return CreateOrOpen(path, fun, opts, out);
}

}  // namespace nolt::flatfs
