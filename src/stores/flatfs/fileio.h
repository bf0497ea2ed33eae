// Small file helpers of the flat-file store: an owned descriptor, whole-file
// reads and writes, and directory sync.
// Stateless; safe for concurrent use.
#ifndef NOLT_STORES_FLATFS_FILEIO_H_
#define NOLT_STORES_FLATFS_FILEIO_H_

#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/filepath.h"

namespace nolt::flatfs {

// Closes its descriptor on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; returns the errno of a failed close, or 0.
  int Close();
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`; `path` is only for the error text.
Error WriteAll(int fd, std::string_view data, std::string_view path);

// Reads the whole file at `path` into *out.
Error ReadWholeFile(const std::string& path, std::string* out);

// Reads the rest of an open file.
Error ReadAll(int fd, std::string_view path, std::string* out);

// Makes the directory entries of `dir` durable. File systems that cannot
// sync a directory are not an error.
Error SyncDir(const std::string& dir);

// Tests watch the directory syncs through this; empty otherwise. Set it
// only while no store is in use.
extern std::function<void(const std::string& dir)> OnSyncDirForTest;

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_FILEIO_H_
