#include "stores/flatfs/batch.h"

#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/temp_file_guard.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/layout.h"
#include "stores/flatfs/retry.h"

namespace nolt::flatfs {

Error FlatfsBatch::Put(const Key& key, std::string_view value) {
  if (!KeyIsValid(key.String())) {
    return Errorf("when putting '%q': %v", key.String(), ErrInvalidKey);
  }
  puts_.insert_or_assign(key.String(), std::string(value));
  return Error();
}

Error FlatfsBatch::Delete(const Key& key) {
  if (KeyIsValid(key.String())) deletes_.insert(key.String());
  return Error();
}

Error FlatfsBatch::Commit() {
  std::shared_lock<std::shared_mutex> l(ds_->shutdown_lock_);
  if (ds_->shutdown_) return ErrClosed;
  std::set<std::string> dirs;
  if (!puts_.empty()) {
    Error err = PutMany(&dirs);
    // Names changed before a failure still need their barrier.
    if (err) {
      for (const std::string& d : dirs) ds_->MarkDirty(d, false);
      return err;
    }
    // The new names before any deletion of this commit.
    if (Error err = ds_->SyncDirs(dirs)) {
      for (const std::string& d : dirs) ds_->MarkDirty(d, false);
      return err;
    }
    dirs.clear();
  }
  Error err;
  for (const std::string& key : deletes_) {
    // Through the key's coordination, with the directories synced below,
    // once for all.
    std::string dir;
    Datastore::Op op{Datastore::Op::Kind::kDelete, {}, {}, {}, &dir};
    bool done = false;
    err = ds_->DoWriteOp(key, op, &done);
    if (!dir.empty()) dirs.insert(dir);
    if (err) break;
  }
  if (err) {
    for (const std::string& d : dirs) ds_->MarkDirty(d, false);
    return err;
  }
  if (Error sync = ds_->SyncDirs(dirs)) {
    for (const std::string& d : dirs) ds_->MarkDirty(d, false);
    return sync;
  }
  return Error();
}

namespace {

// One value of a commit on its way into place. Its temporary file goes
// unless the commit renamed it into place or removed it: the commit's own
// failure is reported, and a temporary file that cannot be removed is swept
// from .temp at the next open.
struct Pending {
  const std::string* key;
  TempFileGuard temp;
  std::string dst;
};

}  // namespace

Error FlatfsBatch::PutMany(std::set<std::string>* dirs) {
  FileSystem& fs = ds_->fs_;
  std::vector<Pending> files;
  files.reserve(puts_.size());

  const bool each = puts_.size() <= kSyncEachFileUpTo;
  for (const auto& [key, value] : puts_) {
    std::string dir, file;
    EncodeKey(ds_->path_, ds_->shard_, key, &dir, &file);
    bool created = false;
    if (Error err = ds_->MakeDir(dir, &created)) return err;
    if (created) dirs->insert(ds_->path_);

    Fd fd;
    std::string tmp;
    if (Error err = ds_->TempFile(&fd, &tmp)) return err;
    files.push_back({&key, TempFileGuard(fs, std::move(fd), std::move(tmp)), std::move(file)});
    Fd& cur = files.back().temp.fd();
    if (Error err = fs.Write(cur, value)) return err;
    if (each) {
      if (Error err = SyncFileLimited(fs, cur)) return err;
    }
    // Closed at once: a commit holds no descriptor per value.
    if (Error err = cur.Close()) return err;
    dirs->insert(dir);
  }
  // Every value's data before any of their names: after a power cut a key
  // holds its old value or its new one.
  if (!each) {
    if (Error err = fs.SyncFs(ds_->temp_path_)) return err;
  }

  for (Pending& p : files) {
    Datastore::Op op{Datastore::Op::Kind::kRename, {}, p.temp.path(), p.dst};
    bool done = false;
    if (Error err = ds_->DoWriteOp(*p.key, op, &done)) return err;
    if (!done) {
      // A concurrent write of the key won; this value is not needed.
      Error rm = fs.Remove(p.temp.path());
      if (rm && !Is(rm, ErrNotExist)) return rm;
    }
    p.temp.Keep();
  }
  return Error();
}

}  // namespace nolt::flatfs
