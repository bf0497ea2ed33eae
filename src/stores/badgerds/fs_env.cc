#include "stores/badgerds/fs_env.h"

#include <fcntl.h>
#include <rocksdb/file_system.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"

namespace nolt::badgerds {

namespace {

rocksdb::IOStatus ToStatus(const Error& err) {
  if (!err) return rocksdb::IOStatus::OK();
  if (Is(err, ErrNotExist)) return rocksdb::IOStatus::PathNotFound(err.message());
  return rocksdb::IOStatus::IOError(err.message());
}

bool IsManifest(std::string_view path) {
  const size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("MANIFEST");
}

// The first failed sync, kept for good (see the header). Shared by the
// file system and every file it opened.
class SyncGate {
 public:
  // The outcome of a sync: the kept failure once there is one.
  Error Synced(Error result) {
    std::lock_guard<std::mutex> l(mu_);
    if (failed_) return failed_;
    if (result) failed_ = result;
    return result;
  }
  Error Failed() const {
    std::lock_guard<std::mutex> l(mu_);
    return failed_;
  }
  // Syncs directory `dir`, unless a sync failed before; a file system that
  // cannot sync a directory at all gives no order to keep.
  Error SyncDir(nolt::FileSystem& fs, const std::string& dir) {
    if (Error err = Failed()) return err;
    return Synced(SyncDirIfSupported(fs, dir));
  }

 private:
  mutable std::mutex mu_;
  Error failed_;  // guarded by mu_
};

// Appends go straight to the descriptor: the library buffers them itself.
// Append and Sync may run at the same time (the log is synced while it
// grows); both are single system calls on the one descriptor.
class WritableFile final : public rocksdb::FSWritableFile {
 public:
  WritableFile(nolt::FileSystem& fs, std::shared_ptr<SyncGate> gate, Fd fd, uint64_t size)
      : fs_(fs), gate_(std::move(gate)), fd_(std::move(fd)), size_(size),
        manifest_(IsManifest(fd_.path())) {}
  // The library closes every file it wrote; one dropped unclosed after a
  // failure is closed here, and what it held no longer matters.
  ~WritableFile() override { (void)fd_.Close(); }

  using rocksdb::FSWritableFile::Append;
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions&,
                           rocksdb::IODebugContext*) override {
    Error err = fs_.Write(fd_, {data.data(), data.size()});
    if (err) return ToStatus(err);
    size_.fetch_add(data.size());
    return rocksdb::IOStatus::OK();
  }

  rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions&,
                             rocksdb::IODebugContext*) override {
    if (Error err = fs_.Ftruncate(fd_, static_cast<int64_t>(size))) return ToStatus(err);
    size_.store(size);
    return rocksdb::IOStatus::OK();
  }

  rocksdb::IOStatus Close(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return ToStatus(fd_.Close());
  }

  rocksdb::IOStatus Flush(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();
  }

  rocksdb::IOStatus Sync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    if (Error err = gate_->Failed()) return ToStatus(err);
    if (manifest_) {
      // The files a manifest names are durable before it is.
      if (Error err = gate_->SyncDir(fs_, DirName(fd_.path()))) return ToStatus(err);
    }
    return ToStatus(gate_->Synced(fs_.Sync(fd_)));
  }

  bool IsSyncThreadSafe() const override { return true; }

  uint64_t GetFileSize(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return size_.load();
  }

 private:
  nolt::FileSystem& fs_;
  std::shared_ptr<SyncGate> gate_;
  Fd fd_;
  std::atomic<uint64_t> size_;
  const bool manifest_;
};

class Directory final : public rocksdb::FSDirectory {
 public:
  Directory(nolt::FileSystem& fs, std::shared_ptr<SyncGate> gate, std::string path)
      : fs_(fs), gate_(std::move(gate)), path_(std::move(path)) {}

  rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return ToStatus(gate_->SyncDir(fs_, path_));
  }
  // Nothing stays open between syncs.
  rocksdb::IOStatus Close(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();
  }

 private:
  nolt::FileSystem& fs_;
  std::shared_ptr<SyncGate> gate_;
  const std::string path_;
};

class SeamFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  explicit SeamFileSystem(nolt::FileSystem& fs)
      : FileSystemWrapper(rocksdb::FileSystem::Default()),
        fs_(fs),
        gate_(std::make_shared<SyncGate>()) {}

  const char* Name() const override { return "NoltSeam"; }

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions&,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext*) override {
    return Writable(name, O_WRONLY | O_CREAT | O_TRUNC, result);
  }

  rocksdb::IOStatus ReopenWritableFile(const std::string& name, const rocksdb::FileOptions&,
                                       std::unique_ptr<rocksdb::FSWritableFile>* result,
                                       rocksdb::IODebugContext*) override {
    return Writable(name, O_WRONLY | O_CREAT | O_APPEND, result);
  }

  rocksdb::IOStatus NewDirectory(const std::string& name, const rocksdb::IOOptions&,
                                 std::unique_ptr<rocksdb::FSDirectory>* result,
                                 rocksdb::IODebugContext*) override {
    FileInfo info;
    if (Error err = fs_.Stat(name, &info)) return ToStatus(err);
    result->reset(new Directory(fs_, gate_, name));
    return rocksdb::IOStatus::OK();
  }

  rocksdb::IOStatus RenameFile(const std::string& from, const std::string& to,
                               const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    const std::string dir = DirName(to);
    // The files the new name leads to (a new manifest, the tables it
    // names) are durable before the name is.
    if (Error err = gate_->SyncDir(fs_, dir)) return ToStatus(err);
    if (Error err = fs_.Rename(from, to)) return ToStatus(err);
    return ToStatus(gate_->SyncDir(fs_, dir));
  }

  rocksdb::IOStatus DeleteFile(const std::string& name, const rocksdb::IOOptions&,
                               rocksdb::IODebugContext*) override {
    if (Error err = gate_->Failed()) {
      return ToStatus(Error::New(Format("not removing %s after a failed sync: %v", name, err)));
    }
    return ToStatus(fs_.Remove(name));
  }

 private:
  rocksdb::IOStatus Writable(const std::string& name, int flags,
                             std::unique_ptr<rocksdb::FSWritableFile>* result) {
    Fd fd;
    if (Error err = fs_.Open(name, flags, 0644, &fd)) return ToStatus(err);
    FileInfo info;
    if ((flags & O_APPEND) != 0) {
      if (Error err = fs_.Fstat(fd, &info)) return ToStatus(err);
    }
    result->reset(new WritableFile(fs_, gate_, std::move(fd), static_cast<uint64_t>(info.size)));
    return rocksdb::IOStatus::OK();
  }

  nolt::FileSystem& fs_;
  std::shared_ptr<SyncGate> gate_;
};

}  // namespace

std::unique_ptr<rocksdb::Env> NewFsEnv(FileSystem& fs) {
  return rocksdb::NewCompositeEnv(std::make_shared<SeamFileSystem>(fs));
}

}  // namespace nolt::badgerds
