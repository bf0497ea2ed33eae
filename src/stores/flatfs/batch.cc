#include "stores/flatfs/batch.h"

#include <unistd.h>

#include <set>
#include <vector>

#include "base/format.h"
#include "base/os_error.h"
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
  if (Error err = PutMany()) return err;
  for (const std::string& key : deletes_) {
    if (Error err = ds_->Delete(RawKey(key))) return err;
  }
  return Error();
}

namespace {

// One value of a commit on its way into place.
struct Pending {
  const std::string* key;
  UniqueFd fd;
  std::string dst;
  std::string tmp;
  bool gone = false;  // renamed into place or removed
};

}  // namespace

Error FlatfsBatch::PutMany() {
  std::shared_lock<std::shared_mutex> l(ds_->shutdown_lock_);
  if (ds_->shutdown_) return ErrClosed;

  std::vector<Pending> files;
  files.reserve(puts_.size());
  std::set<std::string> dirs;
  bool new_dir = false;
  // Whatever ends the commit early: close what is open and remove every
  // temporary file not yet renamed or removed.
  struct Cleanup {
    std::vector<Pending>& files;
    ~Cleanup() {
      for (Pending& p : files) {
        p.fd.Reset();
        if (!p.gone) ::unlink(p.tmp.c_str());
      }
    }
  } cleanup{files};

  // Syncs (with the sync option) and closes every file still open.
  auto close_all = [&]() -> Error {
    for (Pending& p : files) {
      if (!p.fd) continue;
      if (ds_->sync_) {
        if (Error err = ds_->SyncFile(p.fd.get(), p.tmp)) return err;
      }
      if (int e = p.fd.Close(); e != 0) return PathError("close", p.tmp, e);
    }
    return Error();
  };

  for (const auto& [key, value] : puts_) {
    std::string dir, file;
    EncodeKey(ds_->path_, ds_->shard_, key, &dir, &file);
    bool created = false;
    if (Error err = ds_->MakeDir(dir, &created)) return err;
    new_dir = new_dir || created;
    dirs.insert(dir);

    Pending p;
    p.key = &key;
    p.dst = std::move(file);
    Error err = CreateTempFile(ds_->temp_path_, kTempFilePrefix, &p.fd, &p.tmp);
    if (Is(err, ErrTooManyOpenFiles)) {
      if (Error e = close_all()) return e;
      err = ds_->TempFile(&p.fd, &p.tmp);
    }
    if (err) return err;
    files.push_back(std::move(p));
    Pending& cur = files.back();
    if (Error e = WriteAll(cur.fd.get(), value, cur.tmp)) return e;
  }
  if (Error err = close_all()) return err;

  for (Pending& p : files) {
    Datastore::Op op{Datastore::Op::Kind::kRename, {}, p.tmp, p.dst};
    bool done = false;
    if (Error err = ds_->DoWriteOp(*p.key, op, &done)) return err;
    if (done) {
      p.gone = true;
    } else {
      // A concurrent write of the key won; this value is not needed.
      ::unlink(p.tmp.c_str());
      p.gone = true;
    }
  }
  if (ds_->sync_) {
    for (const std::string& dir : dirs) {
      if (Error err = SyncDir(dir)) return err;
    }
    if (new_dir) {
      if (Error err = SyncDir(ds_->path_)) return err;
    }
  }
  return Error();
}

}  // namespace nolt::flatfs
