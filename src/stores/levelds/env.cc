#include "stores/levelds/env.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"

namespace nolt::levelds {

namespace {

// As the library's own POSIX files buffer their appends.
constexpr size_t kWriteBuffer = 64 << 10;

std::string_view BaseName(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string_view(name)
                                    : std::string_view(name).substr(slash + 1);
}

bool IsManifest(const std::string& name) { return BaseName(name).starts_with("MANIFEST"); }

// A table is read only once it is finished, synced and closed; until then
// its bytes need not reach the system block by block.
bool IsTable(const std::string& name) {
  const std::string_view base = BaseName(name);
  return base.ends_with(".ldb") || base.ends_with(".sst");
}

// The library keeps its previous information log under this name; the
// data never depends on it.
bool IsOldInfoLog(const std::string& name) { return BaseName(name) == "LOG.old"; }

// Reads from the start on, with an offset of its own (pread), so one
// descriptor could serve several readers; the library uses one at a time.
class SequentialFile final : public leveldb::SequentialFile {
 public:
  SequentialFile(FileSystem& fs, Fd fd) : fs_(fs), fd_(std::move(fd)) {}

  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override {
    size_t got = 0;
    Error err = fs_.Pread(fd_, scratch, n, static_cast<int64_t>(offset_), &got);
    *result = leveldb::Slice(scratch, got);
    if (err) return ToStatus(err);
    offset_ += got;
    return leveldb::Status::OK();
  }

  leveldb::Status Skip(uint64_t n) override {
    offset_ += n;
    return leveldb::Status::OK();
  }

 private:
  FileSystem& fs_;
  Fd fd_;
  uint64_t offset_ = 0;
};

// A table read with pread, never through a memory map: every page of a
// mapped table read once stays resident in the process, so a migration
// reading every key of a large store would grow with the store's size.
// Reads through pread go through the bounded block cache instead.
class RandomAccessFile final : public leveldb::RandomAccessFile {
 public:
  RandomAccessFile(FileSystem& fs, Fd fd) : fs_(fs), fd_(std::move(fd)) {}

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t got = 0;
    Error err = fs_.Pread(fd_, scratch, n, static_cast<int64_t>(offset), &got);
    *result = leveldb::Slice(scratch, got);
    return ToStatus(err);
  }

 private:
  FileSystem& fs_;
  mutable Fd fd_;  // pread leaves it unchanged
};

class WritableFile final : public leveldb::WritableFile {
 public:
  WritableFile(FsEnv& env, FileSystem& fs, Fd fd, bool manifest, bool table)
      : env_(env), fs_(fs), fd_(std::move(fd)), manifest_(manifest), table_(table) {
    buf_.reserve(kWriteBuffer);
  }
  // The library closes every file it wrote; one it drops unclosed (after a
  // failure) is closed here, and what it held does not matter any more.
  ~WritableFile() override { (void)fd_.Close(); }

  leveldb::Status Append(const leveldb::Slice& data) override {
    if (buf_.size() + data.size() > kWriteBuffer) {
      if (leveldb::Status s = Write(); !s.ok()) return s;
    }
    if (data.size() >= kWriteBuffer) return ToStatus(fs_.Write(fd_, {data.data(), data.size()}));
    buf_.append(data.data(), data.size());
    return leveldb::Status::OK();
  }

  // The library flushes a table after each of its small blocks; a table's
  // buffer goes out when it is full, synced or closed instead.
  leveldb::Status Flush() override { return table_ ? leveldb::Status::OK() : Write(); }

  leveldb::Status Sync() override {
    if (Error err = env_.Failed()) return ToStatus(err);
    if (manifest_) {
      // The tables a manifest names are durable before it is.
      if (Error err = SyncDirIfSupported(fs_, DirName(fd_.path()))) {
        return ToStatus(env_.Synced(err));
      }
    }
    if (leveldb::Status s = Write(); !s.ok()) return s;
    return ToStatus(env_.Synced(fs_.Sync(fd_)));
  }

  leveldb::Status Close() override {
    leveldb::Status s = Write();
    Error err = fd_.Close();
    if (s.ok()) s = ToStatus(err);
    return s;
  }

 private:
  // Writes out the buffer.
  leveldb::Status Write() {
    if (buf_.empty()) return leveldb::Status::OK();
    Error err = fs_.Write(fd_, buf_);
    buf_.clear();
    return ToStatus(err);
  }

  FsEnv& env_;
  FileSystem& fs_;
  Fd fd_;
  const bool manifest_;
  const bool table_;
  std::string buf_;
};

}  // namespace

leveldb::Status ToStatus(const Error& err) {
  if (!err) return leveldb::Status::OK();
  if (Is(err, ErrNotExist)) return leveldb::Status::NotFound(err.message());
  return leveldb::Status::IOError(err.message());
}

FsEnv::FsEnv(FileSystem& fs) : EnvWrapper(leveldb::Env::Default()), fs_(fs) {}

leveldb::Status FsEnv::NewSequentialFile(const std::string& name,
                                         leveldb::SequentialFile** result) {
  *result = nullptr;
  Fd fd;
  if (Error err = fs_.Open(name, O_RDONLY, 0, &fd)) return ToStatus(err);
  *result = new SequentialFile(fs_, std::move(fd));
  return leveldb::Status::OK();
}

leveldb::Status FsEnv::NewRandomAccessFile(const std::string& name,
                                           leveldb::RandomAccessFile** result) {
  *result = nullptr;
  Fd fd;
  if (Error err = fs_.Open(name, O_RDONLY, 0, &fd)) return ToStatus(err);
  *result = new RandomAccessFile(fs_, std::move(fd));
  return leveldb::Status::OK();
}

leveldb::Status FsEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** result) {
  *result = nullptr;
  Fd fd;
  if (Error err = fs_.Open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd)) return ToStatus(err);
  *result = new WritableFile(*this, fs_, std::move(fd), IsManifest(name), IsTable(name));
  return leveldb::Status::OK();
}

leveldb::Status FsEnv::NewAppendableFile(const std::string& name,
                                         leveldb::WritableFile** result) {
  *result = nullptr;
  Fd fd;
  if (Error err = fs_.Open(name, O_WRONLY | O_CREAT | O_APPEND, 0644, &fd)) return ToStatus(err);
  *result = new WritableFile(*this, fs_, std::move(fd), IsManifest(name), IsTable(name));
  return leveldb::Status::OK();
}

bool FsEnv::FileExists(const std::string& name) {
  FileInfo info;
  return !fs_.Stat(name, &info);
}

leveldb::Status FsEnv::GetChildren(const std::string& dir, std::vector<std::string>* result) {
  result->clear();
  Error err = fs_.ReadDir(dir, [result](const DirEntry& e) {
    result->emplace_back(e.name);
    return true;
  });
  return ToStatus(err);
}

Error FsEnv::Synced(Error result) {
  std::lock_guard<std::mutex> l(mu_);
  if (failed_) return failed_;
  if (result) failed_ = result;
  return result;
}

Error FsEnv::Failed() const {
  std::lock_guard<std::mutex> l(mu_);
  return failed_;
}

leveldb::Status FsEnv::RemoveFile(const std::string& name) {
  if (Error err = Failed()) {
    return ToStatus(Error::New(Format("not removing %s after a failed sync: %v", name, err)));
  }
  return ToStatus(fs_.Remove(name));
}

leveldb::Status FsEnv::CreateDir(const std::string& dir) { return ToStatus(fs_.Mkdir(dir, 0755)); }

leveldb::Status FsEnv::RemoveDir(const std::string& dir) {
  if (Error err = Failed()) {
    return ToStatus(Error::New(Format("not removing %s after a failed sync: %v", dir, err)));
  }
  return ToStatus(fs_.Remove(dir));
}

leveldb::Status FsEnv::GetFileSize(const std::string& name, uint64_t* size) {
  *size = 0;
  FileInfo info;
  if (Error err = fs_.Stat(name, &info)) return ToStatus(err);
  *size = static_cast<uint64_t>(info.size);
  return leveldb::Status::OK();
}

leveldb::Status FsEnv::RenameFile(const std::string& from, const std::string& to) {
  if (Error err = Failed()) return ToStatus(err);
  if (Error err = fs_.Rename(from, to)) return ToStatus(err);
  // Setting the information log aside needs no durability.
  if (IsOldInfoLog(to)) return leveldb::Status::OK();
  // A directory that cannot be synced at all gives no order to keep; any
  // other failure stops the library before it relies on the new name.
  return ToStatus(Synced(SyncDirIfSupported(fs_, DirName(to))));
}

}  // namespace nolt::levelds
