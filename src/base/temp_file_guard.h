// TempFileGuard: a temporary file being written on its way into place, removed
// again unless it got there.
//
// Holds the open descriptor and the file's path. Unless Keep() was called,
// the destructor closes the descriptor and removes the file, dropping both
// outcomes: it runs when a write, sync or rename failed, which is the error
// to report, and a temporary file that cannot be removed is only litter for
// its owner's next sweep. Move-only, so a batch can hold many in a vector.
//
// Not safe for concurrent use: one guard belongs to one thread at a time.
#ifndef NOLT_BASE_TEMP_FILE_GUARD_H_
#define NOLT_BASE_TEMP_FILE_GUARD_H_

#include <string>

#include "base/fd.h"
#include "base/filesystem.h"

namespace nolt {

class TempFileGuard {
 public:
  // Holds nothing; the destructor does nothing.
  TempFileGuard() = default;
  // Takes `fd`, open on the new file `path` of `fs`.
  TempFileGuard(FileSystem& fs, Fd fd, std::string path)
      : fs_(&fs), fd_(std::move(fd)), path_(std::move(path)) {}
  ~TempFileGuard();
  TempFileGuard(TempFileGuard&& other) noexcept;
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;  // cleans up what this held
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  Fd& fd() { return fd_; }
  const std::string& path() const { return path_; }

  // The file is where it belongs now (renamed into place, or removed by the
  // caller): the destructor leaves it alone.
  void Keep() { fs_ = nullptr; }

 private:
  void CleanUp();

  FileSystem* fs_ = nullptr;  // null once kept, or when holding nothing
  Fd fd_;
  std::string path_;
};

}  // namespace nolt

#endif  // NOLT_BASE_TEMP_FILE_GUARD_H_
