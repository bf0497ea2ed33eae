// LossyFileSystem: a FileSystem for tests that forwards every call to the
// disk and keeps track of what a power cut would take away, so that a test
// can see whether a store's Sync really makes its writes durable.
//
// The model: a file's data are durable up to the size it had at its last
// Sync (a file opened for writing and never synced keeps what it had
// before), and a name created (by create, mkdir, link or rename) is durable
// once its directory is synced; a syncfs makes everything durable. Removals
// are taken to have reached the disk: that is one of the states a power cut
// can leave, and the one in which a missing sync loses most.
//
// CrashImage copies a directory tree as that power cut would leave it,
// without touching the tree itself (the store that wrote it may still be
// open).
//
// Safe for concurrent use.
#ifndef NOLT_TESTS_TESTUTIL_LOSSY_FILESYSTEM_H_
#define NOLT_TESTS_TESTUTIL_LOSSY_FILESYSTEM_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/filesystem.h"

namespace nolt::testutil {

class LossyFileSystem final : public FileSystem {
 public:
  explicit LossyFileSystem(FileSystem& base = PosixFileSystem()) : base_(base) {}

  // Copies the tree below `from` to the new directory `to` as a power cut
  // now would leave it. Throws std::runtime_error on a failure to copy.
  void CrashImage(const std::string& from, const std::string& to);

  Error Open(const std::string& path, int flags, uint32_t mode, Fd* out) override;
  Error CreateExclusive(const std::string& path, uint32_t mode, Fd* out) override;
  Error Stat(const std::string& path, FileInfo* out) override { return base_.Stat(path, out); }
  Error Lstat(const std::string& path, FileInfo* out) override { return base_.Lstat(path, out); }
  Error Mkdir(const std::string& path, uint32_t mode) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Link(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override { return base_.Remove(path); }
  Error Sync(Fd& file) override;
  Error SyncDir(const std::string& path) override;
  Error ReadDir(const std::string& path,
                const std::function<bool(const DirEntry&)>& fn) override {
    return base_.ReadDir(path, fn);
  }
  Error SyncFs(const std::string& path) override;
  Error Read(Fd& file, std::string* out) override { return base_.Read(file, out); }
  Error Write(Fd& file, std::string_view data) override;
  Error Fstat(Fd& file, FileInfo* out) override { return base_.Fstat(file, out); }
  Error Ftruncate(Fd& file, int64_t length) override;
  Error Pread(Fd& file, char* buf, size_t n, int64_t offset, size_t* got) override {
    return base_.Pread(file, buf, n, offset, got);
  }
  Error Statvfs(const std::string& path, FsSpace* out) override {
    return base_.Statvfs(path, out);
  }
  Error Flock(Fd& file) override { return base_.Flock(file); }

 private:
  // A file by its identity, which survives renames and links.
  using Inode = std::pair<uint64_t, uint64_t>;  // device, inode number

  // Notes that the file open as `fd` may now hold data beyond what is
  // durable; `size_before` is its size before this call changed it.
  void Dirty(int fd, int64_t size_before);
  // Notes that `path` is a new name not yet durable in its directory.
  void NewName(const std::string& path);

  FileSystem& base_;
  std::mutex mu_;
  // Files written since their last sync, with the size that is durable.
  std::map<Inode, int64_t> dirty_;
  // Names created since their directory's last sync (absolute paths as
  // the callers spelled them).
  std::set<std::string> new_names_;
};

}  // namespace nolt::testutil

#endif  // NOLT_TESTS_TESTUTIL_LOSSY_FILESYSTEM_H_
