#include "stores/flatfs/flatfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/format.h"
#include "base/os_error.h"
#include "stores/flatfs/batch.h"
#include "stores/flatfs/layout.h"
#include "stores/flatfs/retry.h"
#include "stores/flatfs/walk.h"

namespace nolt::flatfs {

Datastore::Datastore(std::string path, ShardIdV1 shard, bool sync)
    : path_(std::move(path)),
      temp_path_(JoinPath(path_, kTempDirName)),
      shard_(shard),
      shard_str_(shard.String()),
      sync_(sync),
      tracker_(std::make_unique<DiskUsageTracker>(path_, temp_path_, &disk_usage_)) {}

Datastore::~Datastore() {
  (void)Close();  // a caller who wants the outcome calls Close() first
}

void Datastore::Encode(const Key& key, std::string* dir, std::string* file) const {
  EncodeKey(path_, shard_, key.String(), dir, file);
}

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
      case Op::Kind::kDelete:
        err = DoDelete(key);
        break;
      case Op::Kind::kRename:
        err = RenameAndUpdateDiskUsage(std::string(op.tmp), std::string(op.dst));
        break;
    }
    op_map_.Finish(key, rec, err.ok());
    *done = err.ok();
    return err;
  }
}

Error Datastore::MakeDir(const std::string& dir, bool* created) {
  *created = false;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int e = errno;
    if (e == EEXIST) return Error();
    return PathError("mkdir", dir, e);
  }
  *created = true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && st.st_size != 0) {
    UpdateDiskUsage(st.st_size);
    tracker_->Signal();
  }
  return Error();
}

Error Datastore::TempFile(UniqueFd* fd, std::string* path) {
  return TempFileRetrying(temp_path_, kTempFilePrefix, fd, path);
}

Error Datastore::RenameAndUpdateDiskUsage(const std::string& tmp, const std::string& dst) {
  struct stat st;
  if (::stat(dst.c_str(), &st) == 0) {
    UpdateDiskUsage(-st.st_size);
  } else if (errno != ENOENT) {
    return PathError("stat", dst, errno);
  }
  Error err;
  for (int i = 1; i <= RetryAttempts; i++) {
    if (::rename(tmp.c_str(), dst.c_str()) == 0) {
      err = Error();
      break;
    }
    const int e = errno;
    err = LinkError("rename", tmp, dst, e);
    if (e == ENOENT) break;
    if (i < RetryAttempts) RetrySleep(i);
  }
  if (::stat(dst.c_str(), &st) == 0 && st.st_size != 0) {
    UpdateDiskUsage(st.st_size);
    tracker_->Signal();
  }
  return err;
}

Error Datastore::SyncFile(int fd, const std::string& path) { return SyncFileLimited(fd, path); }

Error Datastore::DoPut(const std::string& key, std::string_view value) {
  std::string dir, file;
  EncodeKey(path_, shard_, key, &dir, &file);
  bool created = false;
  if (Error err = MakeDir(dir, &created)) return err;
  // A new shard directory is an entry of the root.
  if (created && sync_) {
    if (Error err = SyncDir(path_)) return err;
  }

  UniqueFd fd;
  std::string tmp;
  if (Error err = TempFile(&fd, &tmp)) return err;
  bool renamed = false;
  struct Cleanup {
    UniqueFd& fd;
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      fd.Reset();
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, renamed};

  if (Error err = WriteAll(fd.get(), value, tmp)) return err;
  if (sync_) {
    if (Error err = SyncFile(fd.get(), tmp)) return err;
  }
  if (int e = fd.Close(); e != 0) return PathError("close", tmp, e);
  Error err = RenameAndUpdateDiskUsage(tmp, file);
  renamed = err.ok();
  return err;
}

Error Datastore::DoDelete(const std::string& key) {
  std::string dir, file;
  EncodeKey(path_, shard_, key, &dir, &file);
  struct stat st;
  const int64_t size = ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
  Error err;
  for (int i = 0; i < RetryAttempts; i++) {
    if (::unlink(file.c_str()) == 0) {
      UpdateDiskUsage(-size);
      tracker_->Signal();
      return Error();
    }
    const int e = errno;
    if (e == ENOENT) return Error();
    err = PathError("remove", file, e);
  }
  return err;
}

Error Datastore::Put(const Key& key, std::string_view value) {
  if (!KeyIsValid(key.String())) {
    return Errorf("when putting '%q': %v", key.String(), ErrInvalidKey);
  }
  std::shared_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return ErrClosed;
  Op op{Op::Kind::kPut, value, {}, {}};
  bool done = false;
  return DoWriteOp(key.String(), op, &done);
}

Error Datastore::Delete(const Key& key) {
  if (!KeyIsValid(key.String())) return Error();
  std::shared_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return ErrClosed;
  Op op{Op::Kind::kDelete, {}, {}, {}};
  bool done = false;
  return DoWriteOp(key.String(), op, &done);
}

Error Datastore::ReadFile(const std::string& path, std::string* out) {
  return ReadFileRetrying(path, out);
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
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    *exists = true;
    return Error();
  }
  if (errno == ENOENT) return Error();
  return PathError("stat", file, errno);
}

Error Datastore::GetSize(const Key& key, int64_t* size) {
  *size = -1;
  if (!KeyIsValid(key.String())) return ErrNotFound;
  std::string dir, file;
  Encode(key, &dir, &file);
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    *size = st.st_size;
    return Error();
  }
  if (errno == ENOENT) return ErrNotFound;
  return PathError("stat", file, errno);
}

Error Datastore::Query(const query::Query& q, query::ResultsPtr* results) {
  *results = QueryTree(path_, shard_, q);
  return Error();
}

Error Datastore::Sync(const Key&) {
  std::shared_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return ErrClosed;
  // Durability comes from the sync option at write time.
  return Error();
}

Error Datastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  *batch = std::make_unique<FlatfsBatch>(this);
  return Error();
}

Error Datastore::Close() {
  std::unique_lock<std::shared_mutex> l(shutdown_lock_);
  if (shutdown_) return Error();
  shutdown_ = true;
  tracker_->Stop();
  return Error();
}

Error Datastore::DiskUsage(uint64_t* bytes) {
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

// Whether the directory has no entries at all.
Error DirIsEmpty(const std::string& path, bool* empty) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return PathError("open", path, errno);
  *empty = true;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return PathError("readdirent", path, err);
      return Error();
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      *empty = false;
      ::closedir(d);
      return Error();
    }
  }
}

}  // namespace

Error Create(const std::string& path, const ShardIdV1& fun) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return PathError("mkdir", path, errno);
  }
  ShardIdV1 dsFun;
  Error err = ReadShardFunc(path, &dsFun);
  if (err == ErrShardingFileMissing) {
    bool empty = false;
    if (Error e = DirIsEmpty(path, &empty)) return e;
    if (!empty) return Errorf("directory missing %s file: %s", "SHARDING", path);
    if (Error e = WriteShardFunc(path, fun)) return e;
    return WriteReadme(path, fun);
  }
  if (err) return err;
  if (fun.String() == dsFun.String()) return ErrDatastoreExists;
  return Errorf("specified shard func '%s' does not match repo shard func '%s'", fun.String(),
                dsFun.String());
}

Error Open(const std::string& path, bool sync, std::shared_ptr<Datastore>* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrDatastoreDoesNotExist;
    return PathError("stat", path, errno);
  }
  const std::string root = CleanPath(path);
  const std::string temp = JoinPath(root, kTempDirName);
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("failed to remove temporary directory: %v",
                  PathError("unlinkat", temp, ec.value()));
  }
  if (::mkdir(temp.c_str(), 0755) != 0) {
    return Errorf("failed to create temporary directory: %v", PathError("mkdir", temp, errno));
  }
  ShardIdV1 shard;
  if (Error err = ReadShardFunc(root, &shard)) return err;

  std::shared_ptr<Datastore> ds(new Datastore(root, shard, sync));
  if (Error err = ds->tracker_->Calculate()) {
    // Not opened: no checkpoint task runs, nothing to write back.
    ds->shutdown_ = true;
    return err;
  }
  ds->tracker_->Start();
  *out = std::move(ds);
  return Error();
}

Error CreateOrOpen(const std::string& path, const ShardIdV1& fun, bool sync,
                   std::shared_ptr<Datastore>* out) {
  Error err = Create(path, fun);
  if (err && err != ErrDatastoreExists) return err;
  return Open(path, sync, out);
}

}  // namespace nolt::flatfs
